// The settings-lock check before removal: a modal window that asks for the
// suite's lock password when one is set.
#pragma once

#include "platform/appkit/appkit.h"
#include "platform/commoncrypto/digest.h"

#include <memory>
#include <optional>
#include <string>

class HvcUnlockWindowController {
public:
    ~HvcUnlockWindowController(); // dealloc

    void cancelClicked(void *sender);
    void okClicked(void *sender);
    void awakeFromNib();

    std::optional<std::string> password() const { return password_; }
    void setPassword(std::optional<std::string> password);
    std::optional<std::string> lockdownPassoword() const { return lockdownPassoword_; }
    void setLockdownPassoword(std::optional<std::string> digest) { lockdownPassoword_ = std::move(digest); }
    appkit::TextView *noticeTextView() const { return noticeTextView_; }
    void setNoticeTextView(appkit::TextView *v) { noticeTextView_ = v; }
    appkit::TextField *passwordLabel() const { return passwordLabel_; }
    void setPasswordLabel(appkit::TextField *f) { passwordLabel_ = f; }

    appkit::Window *window() const { return window_.get(); }

    // A lock that is there but cannot be checked (the settings cannot be
    // read, or the lock does not decode): no password opens it, only an
    // administrator's authorization does.
    bool lockUncheckable() const { return lockUncheckable_; }
    void setLockUncheckable(bool uncheckable);

    // The process's one controller, made from the "UnlockWindow" layout on
    // first use; nullptr when it cannot be made.
    static HvcUnlockWindowController *sharedUnLockWindowController();
    // True when no lock password is set, the user typed the right one, or,
    // for a lock that cannot be checked, an administrator allowed it.
    static bool unlockHalvicorder();

private:
    friend std::unique_ptr<HvcUnlockWindowController> load_unlock_window();
    HvcUnlockWindowController() = default;

    std::optional<std::string> password_;
    std::optional<std::string> lockdownPassoword_;
    appkit::TextView *noticeTextView_ = nullptr;
    appkit::TextField *passwordLabel_ = nullptr;
    appkit::TextField *passwordField_ = nullptr;
    bool lockUncheckable_ = false;
    std::unique_ptr<appkit::Window> window_;
};

// The "UnlockWindow" layout: the window, its controls and their connections.
std::unique_ptr<HvcUnlockWindowController> load_unlock_window();

// 32 lower-case hexadecimal digits of the MD5 digest of the bytes.
using cc::md5_hex;
