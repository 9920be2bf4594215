#include "uninstall/unlock_window.h"

#include "common/hvc_sys_config.h"
#include "uninstall/file_check.h"
#include "uninstall/rebrand.h"

#include <strings.h>

using appkit::LocalizedString;

std::unique_ptr<HvcUnlockWindowController> load_unlock_window()
{
    std::unique_ptr<HvcUnlockWindowController> c(new HvcUnlockWindowController());
    c->window_ = std::make_unique<appkit::Window>("Unlock Halvicorder");
    auto &w = *c->window_;
    auto *notice = w.add(std::make_unique<appkit::TextView>(
        appkit::Rect{20, 120, 360, 60}, "notice",
        "Halvicorder settings are locked. Enter the lock password to uninstall Halvicorder."));
    auto *label = w.add(std::make_unique<appkit::TextField>(appkit::Rect{20, 80, 100, 22}, "label", "Password:"));
    label->setEnabled(false);
    label->setFont("System Bold 13");
    auto *field = w.add(std::make_unique<appkit::TextField>(appkit::Rect{130, 80, 250, 22}, "password", "", true));
    auto *ok = w.add(std::make_unique<appkit::Button>(appkit::Rect{300, 20, 80, 32}, "ok", "OK"));
    auto *cancel = w.add(std::make_unique<appkit::Button>(appkit::Rect{210, 20, 80, 32}, "cancel", "Cancel"));
    HvcUnlockWindowController *self = c.get();
    c->setNoticeTextView(notice);
    c->setPasswordLabel(label);
    c->passwordField_ = field;
    // The field's value is bound to the password property.
    field->setOnEdit([self](const std::string &text) {
        self->password_ = text.empty() ? std::nullopt : std::optional<std::string>(text);
    });
    ok->setAction([self](appkit::Button *b) { self->okClicked(b); });
    cancel->setAction([self](appkit::Button *b) { self->cancelClicked(b); });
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
    if (passwordField_)
        passwordField_->setStringValue(password_.value_or(""));
}

void HvcUnlockWindowController::cancelClicked(void *)
{
    appkit::Application::shared().stopModalWithCode(0);
}

void HvcUnlockWindowController::okClicked(void *)
{
    const std::string typed = password_ ? md5_hex(*password_) : std::string();
    if (password_ && lockdownPassoword_ && typed == *lockdownPassoword_) {
        appkit::Application::shared().stopModalWithCode(1);
        return;
    }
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
    static std::unique_ptr<HvcUnlockWindowController> shared = load_unlock_window();
    return shared.get();
}

bool HvcUnlockWindowController::unlockHalvicorder()
{
    struct conf_deleter {
        void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
    };
    std::unique_ptr<hvcsysconf_t, conf_deleter> conf(hvcsysconf_create());
    if (!conf)
        return false;
    const std::string file = hvcsysconf_get_default_conf_file_name();
    // Settings that are there but cannot be read may hold a lock: the
    // password is asked, and with no digest to match only Cancel ends it.
    const bool unreadable = hvcsysconf_load_from_file(conf.get(), file.c_str()) != 0 && !file_is_missing(file);

    const char *digest = conf->lock_digest;
    static const std::string empty_digest = md5_hex("");
    if (!unreadable && (digest[0] == '\0' || strcasecmp(digest, empty_digest.c_str()) == 0))
        return true;

    HvcUnlockWindowController *c = sharedUnLockWindowController();
    if (c == nullptr)
        return false;
    c->setLockdownPassoword(unreadable ? std::nullopt : std::optional<std::string>(digest));
    c->setPassword(std::nullopt);
    auto &app = appkit::Application::shared();
    const long code = app.runModalForWindow(*c->window());
    c->window()->orderOut();
    return code == 1;
}
