/*
 * Decides before uninstall whether the settings lock lets removal go on, and asks for the lock
 * password in a modal window when it does not. unlockHalvicorder loads the system settings and
 * returns true at once when the lock can be checked and no digest is set. Otherwise it sets up the
 * one shared controller and runs its window modally. okClicked ends that session with code 1 when
 * the MD5 hex of the typed password matches the stored digest, or, for a lock that cannot be
 * checked, when an administrator grants the right. Cancel ends it with code 0.
 */
#include "uninstall/unlock_window.h"

#include "common/hvc_sys_config.h"
#include "platform/authorization/authorization.h"
#include "uninstall/file_check.h"
#include "uninstall/rebrand.h"

#include <strings.h>

using appkit::LocalizedString;

namespace {

constexpr char kLockedNotice[] =
    "Halvicorder settings are locked. Enter the lock password to uninstall Halvicorder.";
constexpr char kUncheckableNotice[] =
    "The lock of the Halvicorder settings cannot be checked. Click OK to have an administrator allow the removal "
    "of Halvicorder.";

// The platform's administrator prompt; true only when an administrator
// granted the right.
bool administrator_allows()
{
    using namespace authz_exec;
    auto ref = reference::create(flag_defaults);
    // Failing to make an authorization reference counts as a refusal.
    if (!ref)
        return false;
    // The interaction flag lets the platform show its administrator prompt, so this call can block
    // until the user answers it.
    const status granted = ref->copy_rights({{"system.privilege.admin", with_product_name("Uninstall Halvicorder"), 0}},
                                            flag_interaction_allowed | flag_extend_rights);
    // The granted rights are destroyed here, so none outlive this one check.
    ref->free(flag_destroy_rights);
    return granted == success;
}

} // namespace

std::unique_ptr<HvcUnlockWindowController> load_unlock_window()
{
    // The constructor is private, so this friend builds the controller with new.
    std::unique_ptr<HvcUnlockWindowController> c(new HvcUnlockWindowController());
    c->window_ = std::make_unique<appkit::Window>("Unlock Halvicorder");
    auto &w = *c->window_;
    auto *notice = w.add(std::make_unique<appkit::TextView>(appkit::Rect{20, 120, 360, 60}, "notice", kLockedNotice));
    auto *label = w.add(std::make_unique<appkit::TextField>(appkit::Rect{20, 80, 100, 22}, "label", "Password:"));
    label->setEnabled(false);
    label->setFont("System Bold 13");
    auto *field = w.add(std::make_unique<appkit::TextField>(appkit::Rect{130, 80, 250, 22}, "password", "", true));
    auto *ok = w.add(std::make_unique<appkit::Button>(appkit::Rect{300, 20, 80, 32}, "ok", "OK"));
    auto *cancel = w.add(std::make_unique<appkit::Button>(appkit::Rect{210, 20, 80, 32}, "cancel", "Cancel"));
    // The callbacks hold this raw pointer; the controller owns the window, and the window holds
    // the controls that call them.
    HvcUnlockWindowController *self = c.get();
    c->setNoticeTextView(notice);
    c->setPasswordLabel(label);
    c->passwordField_ = field;
    // The field's value is bound to the password property.
    field->setOnEdit([self](const std::string &text) {
        // Clearing the field stores nullopt, which okClicked always rejects.
        self->password_ = text.empty() ? std::nullopt : std::optional<std::string>(text);
    });
    ok->setAction([self](appkit::Button *b) { self->okClicked(b); });
    cancel->setAction([self](appkit::Button *b) { self->cancelClicked(b); });
    // Runs after the wiring so the notice copies the label's bold font and gets the product name.
    c->awakeFromNib();
    return c;
}

HvcUnlockWindowController::~HvcUnlockWindowController()
{
    setPassword(std::nullopt);
    setLockdownPassoword(std::nullopt);
}

void HvcUnlockWindowController::setPassword(std::optional<std::string> password)
{
    password_ = std::move(password);
    // Keeps the visible field in step, so a reset from unlockHalvicorder also clears what is
    // shown.
    if (passwordField_)
        passwordField_->setStringValue(password_.value_or(""));
}

void HvcUnlockWindowController::cancelClicked(void *)
{
    // Code 0 makes unlockHalvicorder return false.
    appkit::Application::shared().stopModalWithCode(0);
}

void HvcUnlockWindowController::setLockUncheckable(bool uncheckable)
{
    lockUncheckable_ = uncheckable;
    if (noticeTextView_)
        noticeTextView_->setString(with_product_name(uncheckable ? kUncheckableNotice : kLockedNotice));
    if (passwordField_)
        passwordField_->setEnabled(!uncheckable);
}

void HvcUnlockWindowController::okClicked(void *)
{
    if (lockUncheckable_) {
        if (administrator_allows()) {
            appkit::Application::shared().stopModalWithCode(1);
            return;
        }
        appkit::Application::shared().runAlertPanel(appkit::AlertWarning,
                                                     LocalizedString("The settings lock cannot be checked."),
                                                     LocalizedString("Only an administrator can allow the removal."),
                                                     LocalizedString("OK"));
        return;
    }
    const std::string typed = password_ ? md5_hex(*password_) : std::string();
    // The stored digest is compared exactly, so only lower-case hex can match what md5_hex gives.
    if (password_ && lockdownPassoword_ && typed == *lockdownPassoword_) {
        appkit::Application::shared().stopModalWithCode(1);
        return;
    }
    // A wrong password leaves the window open for another try.
    appkit::Application::shared().runAlertPanel(appkit::AlertWarning,
                                                 LocalizedString("The password you entered is incorrect."),
                                                 LocalizedString("Try entering your information again."),
                                                 LocalizedString("OK"));
}

void HvcUnlockWindowController::awakeFromNib()
{
    if (noticeTextView_ && passwordLabel_)
        noticeTextView_->setFont(passwordLabel_->font());
    if (noticeTextView_)
        noticeTextView_->setString(with_product_name(noticeTextView_->string()));
    if (window_)
        window_->setTitle(with_product_name(window_->title()));
}

HvcUnlockWindowController *HvcUnlockWindowController::sharedUnLockWindowController()
{
    // Built on the first call and kept for the rest of the process, so state set for one check
    // carries over to the next.
    static std::unique_ptr<HvcUnlockWindowController> shared = load_unlock_window();
    return shared.get();
}

bool HvcUnlockWindowController::unlockHalvicorder()
{
    struct conf_deleter {
        void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
    };
    // The deleter frees the settings on every return path.
    std::unique_ptr<hvcsysconf_t, conf_deleter> conf(hvcsysconf_create());
    if (!conf)
        return false;
    const std::string file = hvcsysconf_get_default_conf_file_name();
    // Settings that are there but cannot be read may hold a lock, and a lock
    // that does not decode is still a lock: neither can be checked against a
    // password, and neither ever counts as no lock.
    const bool unreadable = hvcsysconf_load_from_file(conf.get(), file.c_str()) != 0 && !file_is_missing(file);
    // A missing file is not unreadable, but a present file that fails to load is, and so is a lock
    // that does not decode.
    const bool uncheckable =
        unreadable || hvcsysconf_secret_state(conf.get(), HVCSYSCONF_LOCK) == HVCSYSCONF_SECRET_UNREADABLE;

    const char *digest = conf->lock_digest;
    static const std::string empty_digest = md5_hex("");
    // For example, an empty digest, or the digest of the empty password in any letter case, means
    // no lock, and true returns without any window.
    if (!uncheckable && (digest[0] == '\0' || strcasecmp(digest, empty_digest.c_str()) == 0))
        return true;

    HvcUnlockWindowController *c = sharedUnLockWindowController();
    if (c == nullptr)
        return false;
    c->setLockUncheckable(uncheckable);
    // An uncheckable lock gets no expected digest, so the password path cannot succeed.
    c->setLockdownPassoword(uncheckable ? std::nullopt : std::optional<std::string>(digest));
    // Clears the entry left by an earlier run of the shared window.
    c->setPassword(std::nullopt);
    auto &app = appkit::Application::shared();
    const long code = app.runModalForWindow(*c->window());
    // The shared controller keeps its window after the session, so it must be hidden here.
    c->window()->orderOut();
    return code == 1;
}
