// The Settings and New connection dialogs against a real profile store,
// shown on a private X server and driven by simulated input.
#include "new_profile_dialog.h"
#include "settings_check.h"
#include "settings_dialog.h"

#include "dialog_harness.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using hvc::gui::ProfileForm;
using hvc_test::Click;
using hvc_test::Expect;
using hvc_test::MessageBoxCatcher;
using hvc_test::ModalScript;
using hvc_test::SaveScreenshot;
using hvc_test::Step;
using hvc_test::TypeInto;
using hvc_test::WaitFor;

using Messages = std::vector<std::string>;

// Deleter for StorePtr. It hands the store to profile_store_free when the fixture's pointer is
// destroyed.
struct StoreFree {
    void operator()(profile_store *s) const { profile_store_free(s); }
};
using StorePtr = std::unique_ptr<profile_store, StoreFree>;

// Makes a uniquely named empty file under /tmp, loads a store from it, then unlinks the name. Each
// test therefore starts with no profiles. If the load fails the pointer is null, and each
// fixture's SetUp asserts on that before using it.
StorePtr EmptyStore()
{
    char path[] = "/tmp/hvc-profile-dialogs-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    StorePtr store(profile_store_load(path));
    unlink(path);
    return store;
}

// profile_names returns an array of count names, and only that array is freed here. A null array
// gives an empty vector whatever count holds.
std::vector<std::string> Names(const profile_store *store)
{
    int count = 0;
    char **names = profile_names(store, &count);
    std::vector<std::string> out(names, names + (names ? count : 0));
    free(names);
    return out;
}

// Turns a null getter result into "(null)", so that EXPECT_EQ can compare it with a std::string
// and print it.
std::string Text(const char *text)
{
    return text ? text : "(null)";
}

// The n-th child control (from 0), in creation order.
template <typename T = wxWindow>
T *NthControl(wxWindow *dialog, size_t n)
{
    // Counts only children that are not top-level, so a dialog owned by this one (the New
    // connection dialog under Settings) does not shift the indexes. A control of the wrong type
    // fails the test through EXPECT_TRUE and returns null; an index past the end fails through
    // ADD_FAILURE. Messages count from 1, n from 0.
    size_t i = 0;
    for (wxWindow *child : dialog->GetChildren())
        if (!child->IsTopLevel() && i++ == n) {
            T *control = dynamic_cast<T *>(child);
            EXPECT_TRUE(control) << "control " << n + 1 << " is a "
                                 << wxString(child->GetClassInfo()->GetClassName()).utf8_string();
            return control;
        }
    ADD_FAILURE() << "no control " << n + 1;
    return nullptr;
}

// A step that holds the script until the dialog is on screen, so that later simulated clicks and
// keys reach it.
Step WaitShown(wxDialog &dialog)
{
    return WaitFor("dialog shown", [&dialog] { return dialog.IsShownOnScreen(); });
}

// Wraps an action as a step that runs it once and always reports done, so the script goes on to
// the next step straight away.
Step Do(std::string what, std::function<void()> action)
{
    return {std::move(what), [action = std::move(action)] {
                action();
                return true;
            }};
}

// Catches the PKCS#12 chooser without showing it and answers Cancel.
class FileChooserCatcher : public wxModalDialogHook {
public:
    // Registering here and unregistering in the destructor ties the hook to the lifetime of the
    // test's local object.
    FileChooserCatcher() { Register(); }
    ~FileChooserCatcher() override { Unregister(); }

    // Dialogs other than file choosers get wxID_NONE and show as usual. A file chooser is counted
    // in shown and its message, wildcard, empty directory and file name, open and must-exist flags
    // and name are checked. Returning wxID_CANCEL makes its ShowModal return Cancel without
    // showing it.
    int Enter(wxDialog *dialog) override
    {
        auto *chooser = dynamic_cast<wxFileDialogBase *>(dialog);
        if (!chooser)
            return wxID_NONE;
        ++shown;
        EXPECT_EQ(chooser->GetMessage(), "Choose a PKCS#12 file");
        EXPECT_EQ(chooser->GetWildcard(), "*.*");
        EXPECT_EQ(chooser->GetDirectory(), "");
        EXPECT_EQ(chooser->GetFilename(), "");
        EXPECT_TRUE(chooser->HasFlag(wxFD_OPEN));
        EXPECT_TRUE(chooser->HasFlag(wxFD_FILE_MUST_EXIST));
        EXPECT_EQ(chooser->GetName(), "filedlg");
        return wxID_CANCEL;
    }
    void Exit(wxDialog *) override {}

    int shown = 0;
};

// ---- New connection ----

class NewProfileDialog : public testing::Test {
protected:
    // The store gets one profile, "default", with known values, so ExpectStoreUnchanged can spot
    // any write. ASSERT_FALSE takes a false result from WriteProfileForm as success. The indexes
    // follow the creation order listed in Layout: labels sit at the even places, Browse at 12,
    // Cancel at 15 and Create at 16. ClearFields runs as it would before a showing.
    void SetUp() override
    {
        ASSERT_TRUE(store);
        ASSERT_EQ(profile_add(store.get(), "default"), 0);
        ASSERT_FALSE(hvc::gui::WriteProfileForm(store.get(), "default",
                                                {"old.example.com", "443", "olduser", "oldpw", "", ""}));
        dialog = std::make_unique<HvcsslvpnNewProfileDialog>(nullptr, store.get());
        name = NthControl<wxTextCtrl>(dialog.get(), 1);
        server = NthControl<wxTextCtrl>(dialog.get(), 3);
        port = NthControl<wxTextCtrl>(dialog.get(), 5);
        user = NthControl<wxTextCtrl>(dialog.get(), 7);
        password = NthControl<wxTextCtrl>(dialog.get(), 9);
        certificate = NthControl<wxTextCtrl>(dialog.get(), 11);
        certificatePassword = NthControl<wxTextCtrl>(dialog.get(), 14);
        create = NthControl<wxButton>(dialog.get(), 16);
        cancel = NthControl<wxButton>(dialog.get(), 15);
        browse = NthControl<wxButton>(dialog.get(), 12);
        dialog->ClearFields();
    }

    // After a refused or cancelled dialog, the store still lists only "default", with the server
    // and user written in SetUp.
    void ExpectStoreUnchanged()
    {
        EXPECT_EQ(Names(store.get()), std::vector<std::string>{"default"});
        EXPECT_EQ(Text(profile_get_server(store.get(), "default")), "old.example.com");
        EXPECT_EQ(Text(profile_get_user(store.get(), "default")), "olduser");
    }

    // A member initializer runs before SetUp, which is why SetUp can assert that the store loaded.
    StorePtr store = EmptyStore();
    std::unique_ptr<HvcsslvpnNewProfileDialog> dialog;
    wxTextCtrl *name, *server, *port, *user, *password, *certificate, *certificatePassword;
    wxButton *create, *cancel, *browse;
};

TEST_F(NewProfileDialog, Layout)
{
    EXPECT_EQ(dialog->GetTitle(), "New connection");
    EXPECT_EQ(dialog->GetName(), "dialog");
    EXPECT_FALSE(dialog->HasFlag(wxRESIZE_BORDER));
    hvc_test::ExpectControls(dialog.get(), {
        {CLASSINFO(wxStaticText), "Connection:", wxID_ANY, 40, 20, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 20, 250, -1},
        {CLASSINFO(wxStaticText), "Server:", wxID_ANY, 40, 65, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 65, 180, -1},
        {CLASSINFO(wxStaticText), ":", wxID_ANY, 320, 65, 20, -1},
        {CLASSINFO(wxTextCtrl), "10443", wxID_ANY, 340, 65, 50, -1},
        {CLASSINFO(wxStaticText), "User:", wxID_ANY, 40, 95, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 95, 250, -1},
        {CLASSINFO(wxStaticText), "Password:", wxID_ANY, 40, 125, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 125, 250, -1},
        {CLASSINFO(wxStaticText), "Certificate:", wxID_ANY, 40, 170, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 170, 200, -1},
        {CLASSINFO(wxButton), "...", 2, 340, 170, 50, 30},
        {CLASSINFO(wxStaticText), "Password:", wxID_ANY, 40, 200, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 200, 250, -1},
        {CLASSINFO(wxButton), "Cancel", 1, 86, 245, 86, -1},
        {CLASSINFO(wxButton), "Create", 0, 258, 245, 86, -1},
    });
    EXPECT_EQ(dialog->GetClientSize(), wxSize(430, 310));
    EXPECT_TRUE(password->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(certificatePassword->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(user->HasFlag(wxTE_PASSWORD));

    // Every field but the port is emptied before a showing.
    for (wxTextCtrl *f : {name, server, port, user, password, certificate, certificatePassword})
        f->ChangeValue("left over");
    dialog->ClearFields();
    for (wxTextCtrl *f : {name, server, user, password, certificate, certificatePassword})
        EXPECT_EQ(f->GetValue(), "");
    // ClearFields puts the port back to its default, 10443, instead of emptying it.
    EXPECT_EQ(port->GetValue(), "10443");

    // Typing, the overlap check and the screenshot all need the dialog shown modally, so they run
    // as script steps inside ShowModal. Cancel then ends it with wxID_CANCEL.
    ModalScript script({
        WaitShown(*dialog),
        Do("fill in and look",
           [&] {
               TypeInto(name, "office");
               TypeInto(server, "gw.example.com");
               TypeInto(user, "alice");
               TypeInto(password, "secret");
               TypeInto(certificate, "/home/alice/alice.p12");
               TypeInto(certificatePassword, "p12secret");
               hvc_test::ExpectNoOverlapOrClipping(dialog.get());
               SaveScreenshot(dialog.get(), "new_connection");
           }),
        Do("cancel", [&] { Click(cancel); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
    ExpectStoreUnchanged();
}

TEST_F(NewProfileDialog, CreateAddsTheProfile)
{
    ModalScript script({
        WaitShown(*dialog),
        Do("fill in",
           [&] {
               TypeInto(name, "Office VPN");
               TypeInto(server, "https://gw.example.com/sales");
               TypeInto(port, "8443");
               TypeInto(user, "alice");
               TypeInto(password, "Secret-1");
               TypeInto(certificate, "/home/alice/alice.p12");
               TypeInto(certificatePassword, "p12:pw");
           }),
        Do("create", [&] { Click(create); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_OK);
    // "Office VPN" is listed before "default" because the store lists the newest profile first.
    // The server keeps its scheme and path, and the colon in the certificate password survives the
    // round trip.
    EXPECT_EQ(Names(store.get()), (std::vector<std::string>{"Office VPN", "default"}));
    const ProfileForm read = hvc::gui::ReadProfileForm(store.get(), "Office VPN");
    EXPECT_EQ(read.server, "https://gw.example.com/sales");
    EXPECT_EQ(read.port, "8443");
    EXPECT_EQ(read.user, "alice");
    EXPECT_EQ(read.password, "Secret-1");
    EXPECT_EQ(read.path, "/home/alice/alice.p12");
    EXPECT_EQ(read.p12password, "p12:pw");
}

TEST_F(NewProfileDialog, RefusalsKeepTheDialogOpenAndTheStoreAsItWas)
{
    // The rows show the order of the checks. An empty server is reported before an empty name (row
    // 1), and the port before the name (row 2). Ports 0, -5, 99999 and "443x" are refused, while
    // 443 passes on to the name check. An existing name is refused, and so is a user that the
    // local character set cannot hold.
    struct Case {
        const char *name, *server, *port;
        const wchar_t *user;
        const char *message;
    } cases[] = {
        {"", "", "10443", L"", "Server address can not be empty"},
        {"", "gw", "", L"", "Server port can not be empty"},
        {"x", "gw", "443x", L"", "Invalid port number 443x"},
        {"x", "gw", "0", L"", "Invalid port number 0"},
        {"x", "gw", "-5", L"", "Invalid port number -5"},
        {"x", "gw", "99999", L"", "Invalid port number 99999"},
        {"", "gw", "443", L"", "Connection name can not be empty"},
        {"default", "gw", "443", L"", "Can not create connection:'default'"},
        // The test runs in the C locale, for which the toolkit takes Latin-1.
        {"x", "gw", "443", L"\u20ac uro", "User: the text can not be written in the local character set"},
    };
    // The catcher collects message boxes instead of showing them. Take returns the collected
    // messages and empties the list; the style step relies on that when it expects exactly one
    // box.
    MessageBoxCatcher boxes;
    std::vector<Step> steps{WaitShown(*dialog)};
    for (const Case &c : cases)
        steps.push_back(Do(c.message, [&, c] {
            TypeInto(name, c.name);
            TypeInto(server, c.server);
            TypeInto(port, c.port);
            // Sets the wide user text directly rather than typing it.
            user->ChangeValue(c.user);
            Click(create);
            EXPECT_EQ(boxes.Take(), Messages{c.message});
            EXPECT_TRUE(dialog->IsModal()) << "the dialog stays open";
            EXPECT_EQ(name->GetValue(), c.name) << "the texts stay";
            EXPECT_EQ(port->GetValue(), c.port) << "the texts stay";
            EXPECT_EQ(user->GetValue(), c.user) << "the texts stay";
        }));
    // An emptied server yields exactly one box. It is captioned "Error", has an OK button and the
    // information icon, and its parent is the New connection dialog.
    steps.push_back(Do("box style", [&] {
        TypeInto(server, "");
        Click(create);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        const MessageBoxCatcher::Box &box = boxes.Boxes()[0];
        EXPECT_EQ(box.caption, "Error");
        EXPECT_TRUE(box.style & wxOK);
        EXPECT_TRUE(box.style & wxICON_INFORMATION);
        EXPECT_EQ(box.parent, dialog.get());
    }));
    steps.push_back(Do("cancel", [&] { Click(cancel); }));
    ModalScript script(std::move(steps));
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
    ExpectStoreUnchanged();
}

TEST_F(NewProfileDialog, CancelledChooserLeavesTheField)
{
    // The catcher answers the chooser with Cancel, so the typed path must survive Browse.
    FileChooserCatcher chooser;
    certificate->ChangeValue("/typed/path.p12");
    ModalScript script({
        WaitShown(*dialog),
        Do("browse", [&] { Click(browse); }),
        Expect("field unchanged",
               [&] {
                   EXPECT_EQ(chooser.shown, 1);
                   EXPECT_EQ(certificate->GetValue(), "/typed/path.p12");
               }),
        Do("cancel", [&] { Click(cancel); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
}

// Notes the file chooser while it is shown (the toolkit reports it twice, from
// the file dialog and from the dialog beneath); it shows as usual.
class FileChooserWatcher : public wxModalDialogHook {
public:
    FileChooserWatcher() { Register(); }
    ~FileChooserWatcher() override { Unregister(); }

    // Counts file dialogs while they are open and returns wxID_NONE so they show normally. Because
    // the toolkit reports the chooser twice, open may reach 2; the script only waits for it to be
    // above 0 and back at 0.
    int Enter(wxDialog *dialog) override
    {
        if (dynamic_cast<wxFileDialogBase *>(dialog))
            ++open;
        return wxID_NONE;
    }
    void Exit(wxDialog *dialog) override
    {
        if (dynamic_cast<wxFileDialogBase *>(dialog))
            --open;
    }

    int open = 0;
};

// The toolkit's own file chooser, typed into: the chosen file's full path
// replaces what the field held.
TEST_F(NewProfileDialog, ChosenFileReplacesTheField)
{
    // mkdtemp gives a unique folder, and the file must exist because the chooser is opened with
    // the must-exist flag.
    char dir[] = "/tmp/hvc-chooser-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/client.p12";
    std::ofstream(file) << "not really PKCS#12";
    certificate->ChangeValue("typed text");

    FileChooserWatcher chooser;
    ModalScript script({
        WaitShown(*dialog),
        Do("browse", [&] { Click(browse); }),
        WaitFor("chooser on screen",
                [&] { return chooser.open > 0 && hvc_test::FocusWindowTitled("Choose a PKCS#12 file"); }),
        Do("type the path",
           [&] {
               // The location entry takes a whole path; Return opens it.
               EXPECT_TRUE(hvc_test::FakeKey("l", true));
               EXPECT_TRUE(hvc_test::FakeText(file));
               EXPECT_TRUE(hvc_test::FakeKey("Return"));
           }),
        WaitFor("chooser closed", [&] { return chooser.open == 0; }),
        Expect("path in the field", [&] { EXPECT_EQ(certificate->GetValue(), file); }),
        Do("cancel", [&] { Click(cancel); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
    // Runs after the dialog has closed: the file is removed first, since rmdir only takes an empty
    // folder.
    unlink(file.c_str());
    rmdir(dir);
}

// ---- Settings ----

class SettingsDialog : public testing::Test {
protected:
    // alpha is given only a server and a user, so selecting it shows the default port 10443 and
    // empty secrets. beta gets every field. The proxy server and port are set empty, so that a
    // later "" reading means nothing was written.
    void SetUp() override
    {
        ASSERT_TRUE(store);
        // Added oldest first: the store lists the newest first.
        ASSERT_EQ(profile_add(store.get(), "alpha"), 0);
        ASSERT_EQ(profile_set_server(store.get(), "alpha", "alpha.example.com"), 0);
        ASSERT_EQ(profile_set_user(store.get(), "alpha", "al"), 0);
        ASSERT_EQ(profile_add(store.get(), "beta"), 0);
        ASSERT_FALSE(hvc::gui::WriteProfileForm(store.get(), "beta",
                                                {"beta.example.com", "8443", "bo", "bpw", "/b.p12", "bp12"}));
        profile_store_set_proxyserver(store.get(), "");
        profile_store_set_proxyport(store.get(), "");
        Create();
    }

    // The indexes follow the creation order listed in Layout. The two section headings and their
    // lines take 0, 1, 12 and 13, and the buttons take 25 and 28 to 30.
    void Create()
    {
        dialog = std::make_unique<HvcsslvpnDialog>(nullptr, store.get());
        keepalive = NthControl<wxCheckBox>(dialog.get(), 2);
        autostart = NthControl<wxCheckBox>(dialog.get(), 3);
        proxy = NthControl<wxTextCtrl>(dialog.get(), 5);
        proxyPort = NthControl<wxTextCtrl>(dialog.get(), 7);
        proxyUser = NthControl<wxTextCtrl>(dialog.get(), 9);
        proxyPassword = NthControl<wxTextCtrl>(dialog.get(), 11);
        list = NthControl<wxListCtrl>(dialog.get(), 14);
        server = NthControl<wxTextCtrl>(dialog.get(), 16);
        port = NthControl<wxTextCtrl>(dialog.get(), 18);
        user = NthControl<wxTextCtrl>(dialog.get(), 20);
        password = NthControl<wxTextCtrl>(dialog.get(), 22);
        certificate = NthControl<wxTextCtrl>(dialog.get(), 24);
        browse = NthControl<wxButton>(dialog.get(), 25);
        certificatePassword = NthControl<wxTextCtrl>(dialog.get(), 27);
        add = NthControl<wxButton>(dialog.get(), 28);
        remove = NthControl<wxButton>(dialog.get(), 29);
        done = NthControl<wxButton>(dialog.get(), 30);
    }

    // The list's rows in display order, as UTF-8.
    std::vector<std::string> Items() const
    {
        std::vector<std::string> out;
        for (long i = 0; i < list->GetItemCount(); ++i)
            out.push_back(list->GetItemText(i).utf8_string());
        return out;
    }

    // Moves the real pointer 20 px into the row, halfway down, and clicks. The list then raises
    // its own selection events, as it would for a user. A failed ASSERT here returns from this
    // helper only; the test goes on.
    void ClickItem(long item)
    {
        wxRect r;
        ASSERT_TRUE(list->GetItemRect(item, r));
        wxUIActionSimulator sim;
        sim.MouseMove(list->ClientToScreen(wxPoint(r.x + 20, r.y + r.height / 2)));
        sim.MouseClick();
    }

    // The dialog's own selected profile. After a refusal it can differ from the row the click was
    // aimed at.
    std::string Selected() const { return dialog->GetSelectedProfileName().utf8_string(); }

    // The six profile fields in order: server, port, user, password, certificate and certificate
    // password.
    std::vector<std::string> Fields() const
    {
        std::vector<std::string> out;
        for (const wxTextCtrl *f : {server, port, user, password, certificate, certificatePassword})
            out.push_back(f->GetValue().utf8_string());
        return out;
    }

    StorePtr store = EmptyStore();
    std::unique_ptr<HvcsslvpnDialog> dialog;
    wxCheckBox *keepalive, *autostart;
    wxTextCtrl *proxy, *proxyPort, *proxyUser, *proxyPassword;
    wxListCtrl *list;
    wxTextCtrl *server, *port, *user, *password, *certificate, *certificatePassword;
    wxButton *browse, *add, *remove, *done;
};

TEST_F(SettingsDialog, Layout)
{
    EXPECT_EQ(dialog->GetTitle(), "Settings");
    EXPECT_EQ(dialog->GetName(), "dialog");
    EXPECT_FALSE(dialog->HasFlag(wxRESIZE_BORDER));
    hvc_test::ExpectControls(dialog.get(), {
        {CLASSINFO(wxStaticText), "Global settings", wxID_ANY, 30, 20, 130, -1},
        {CLASSINFO(wxStaticLine), nullptr, wxID_ANY, 160, 27, 310, -1},
        {CLASSINFO(wxCheckBox), "Keep connection alive until manually stopped", wxID_ANY, 30, 50, 440, -1},
        {CLASSINFO(wxCheckBox), "Start connection automatically", wxID_ANY, 30, 80, 440, -1},
        {CLASSINFO(wxStaticText), "Proxy:", wxID_ANY, 30, 110, 120, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 150, 110, 200, -1},
        {CLASSINFO(wxStaticText), ":", wxID_ANY, 350, 110, 20, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 370, 110, 100, -1},
        {CLASSINFO(wxStaticText), "User:", wxID_ANY, 30, 140, 120, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 150, 140, 320, -1},
        {CLASSINFO(wxStaticText), "Password:", wxID_ANY, 30, 170, 120, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 150, 170, 320, -1},
        {CLASSINFO(wxStaticText), "Connection Profiles", wxID_ANY, 30, 215, 160, -1},
        {CLASSINFO(wxStaticLine), nullptr, wxID_ANY, 190, 222, 280, -1},
        {CLASSINFO(wxListCtrl), nullptr, 4, 30, 245, 100, 180},
        {CLASSINFO(wxStaticText), "Server:", wxID_ANY, 145, 245, 100, -1},
        {CLASSINFO(wxTextCtrl), nullptr, wxID_ANY, 245, 245, 150, -1},
        {CLASSINFO(wxStaticText), ":", wxID_ANY, 395, 245, 18, -1},
        {CLASSINFO(wxTextCtrl), nullptr, wxID_ANY, 413, 245, 54, -1},
        {CLASSINFO(wxStaticText), "User:", wxID_ANY, 145, 290, 100, -1},
        {CLASSINFO(wxTextCtrl), nullptr, wxID_ANY, 245, 290, 225, -1},
        {CLASSINFO(wxStaticText), "Password:", wxID_ANY, 145, 335, 100, -1},
        {CLASSINFO(wxTextCtrl), nullptr, wxID_ANY, 245, 335, 225, -1},
        {CLASSINFO(wxStaticText), "Certificate:", wxID_ANY, 145, 380, 100, -1},
        {CLASSINFO(wxTextCtrl), nullptr, wxID_ANY, 245, 380, 196, -1},
        // The width is what the label needs on this toolkit, at least 28.
        {CLASSINFO(wxButton), "...", 0, 441, 380, -1, 30},
        {CLASSINFO(wxStaticText), "Password:", wxID_ANY, 145, 425, 100, -1},
        {CLASSINFO(wxTextCtrl), nullptr, wxID_ANY, 245, 425, 225, -1},
        {CLASSINFO(wxButton), "+", 1, 30, 428, 42, -1},
        {CLASSINFO(wxButton), "-", 2, 87, 428, 42, -1},
        {CLASSINFO(wxButton), "Done", 3, 390, 473, 80, -1},
    });
    EXPECT_EQ(dialog->GetClientSize(), wxSize(500, 533));
    EXPECT_GE(browse->GetSize().x, 28);
    // Controls 0 and 12 are the two section headings, both bold at 10 points.
    for (size_t n : {0, 12}) {
        const wxFont font = NthControl(dialog.get(), n)->GetFont();
        EXPECT_EQ(font.GetWeight(), wxFONTWEIGHT_BOLD);
        EXPECT_EQ(font.GetPointSize(), 10);
    }
    EXPECT_EQ(list->GetName(), "Profiles");
    EXPECT_EQ(NthControl(dialog.get(), 1)->GetName(), "Global settings");
    EXPECT_EQ(NthControl(dialog.get(), 13)->GetName(), "Profile settings");
    EXPECT_TRUE(list->HasFlag(wxLC_REPORT));
    EXPECT_TRUE(list->HasFlag(wxLC_NO_HEADER));
    EXPECT_TRUE(list->HasFlag(wxLC_SINGLE_SEL));
    for (wxTextCtrl *f : {proxyPassword, password, certificatePassword})
        EXPECT_TRUE(f->HasFlag(wxTE_PASSWORD));
    // The Settings dialog owns a New connection dialog as its child. Being top-level, that child
    // is skipped by NthControl and does not shift the indexes.
    ASSERT_TRUE(dialog->NewProfileDialog());
    EXPECT_EQ(dialog->NewProfileDialog()->GetParent(), dialog.get());

    ModalScript script({
        WaitShown(*dialog),
        Do("select beta and look",
           [&] {
               ClickItem(0);
               keepalive->SetValue(true);
               TypeInto(proxy, "proxy.example.com");
               TypeInto(proxyPort, "3128");
               hvc_test::ExpectNoOverlapOrClipping(dialog.get());
               SaveScreenshot(dialog.get(), "settings");
           }),
        Do("close box", [&] { dialog->Close(); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
    // Closing through the close box returns wxID_CANCEL, and the keep-alive and proxy typed before
    // it are not written.
    EXPECT_EQ(profile_store_get_keepalive(store.get()), 0) << "the close box writes nothing";
    EXPECT_EQ(Text(profile_store_get_proxyserver(store.get())), "");
}

TEST_F(SettingsDialog, ListShowsProfilesNewestFirstWithNoneSelected)
{
    EXPECT_EQ(Items(), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(list->GetColumnCount(), 1);
    EXPECT_EQ(Selected(), "");
    // With nothing selected, all six fields are empty.
    EXPECT_EQ(Fields(), std::vector<std::string>(6, "")) << "nothing selected, nothing shown";
    ModalScript script({
        WaitShown(*dialog),
        Do("select alpha", [&] { ClickItem(1); }),
        Expect("alpha shown with the default port",
               [&] {
                   EXPECT_EQ(Selected(), "alpha");
                   EXPECT_EQ(Fields(), (std::vector<std::string>{"alpha.example.com", "10443", "al", "", "", ""}));
               }),
        Do("select beta", [&] { ClickItem(0); }),
        Expect("beta shown",
               [&] {
                   EXPECT_EQ(Selected(), "beta");
                   EXPECT_EQ(Fields(),
                             (std::vector<std::string>{"beta.example.com", "8443", "bo", "bpw", "/b.p12", "bp12"}));
               }),
        Do("close box", [&] { dialog->Close(); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
    // Switching from alpha to beta wrote alpha's shown fields, including the default port it never
    // stored before.
    EXPECT_EQ(Text(profile_get_port(store.get(), "alpha")), "10443")
        << "leaving alpha wrote its fields, the shown default port with them";
}

// Selecting another profile writes the one being left. Its password, never retyped, is kept as
// "bpw".
TEST_F(SettingsDialog, LeavingAProfileWritesItsFields)
{
    ModalScript script({
        WaitShown(*dialog),
        Do("edit beta",
           [&] {
               ClickItem(0);
               TypeInto(server, "new.example.com");
               TypeInto(user, "bob");
           }),
        Do("select alpha", [&] { ClickItem(1); }),
        Expect("beta written, alpha shown",
               [&] {
                   EXPECT_EQ(Text(profile_get_server(store.get(), "beta")), "new.example.com");
                   EXPECT_EQ(Text(profile_get_user(store.get(), "beta")), "bob");
                   EXPECT_EQ(Text(profile_get_passwordenc(store.get(), "beta")), "bpw");
                   EXPECT_EQ(server->GetValue(), "alpha.example.com");
               }),
        Do("close box", [&] { dialog->Close(); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
}

// With beta's server emptied, a click on alpha is refused with a box. beta stays selected, alpha's
// row is not highlighted, the typed texts stay and the store keeps beta's old values. Once the
// server is mended, the same click writes beta and moves to alpha without a new box.
TEST_F(SettingsDialog, RefusedProfileKeepsItsSelectionAndTexts)
{
    MessageBoxCatcher boxes;
    ModalScript script({
        WaitShown(*dialog),
        Do("empty beta's server",
           [&] {
               ClickItem(0);
               TypeInto(server, "");
               TypeInto(user, "bob");
           }),
        Do("select alpha", [&] { ClickItem(1); }),
        WaitFor("refusal shown", [&] { return !boxes.Boxes().empty(); }),
        Expect("beta stays selected with the typed texts",
               [&] {
                   EXPECT_EQ(boxes.Take(), Messages{"Server address can not be empty"});
                   EXPECT_EQ(Selected(), "beta");
                   EXPECT_FALSE(list->GetItemState(1, wxLIST_STATE_SELECTED));
                   EXPECT_EQ(server->GetValue(), "");
                   EXPECT_EQ(user->GetValue(), "bob");
                   EXPECT_EQ(port->GetValue(), "8443");
                   EXPECT_EQ(Text(profile_get_server(store.get(), "beta")), "beta.example.com");
                   EXPECT_EQ(Text(profile_get_user(store.get(), "beta")), "bo");
               }),
        Do("mend the server and select alpha",
           [&] {
               TypeInto(server, "fixed.example.com");
               ClickItem(1);
           }),
        Expect("beta written, alpha shown",
               [&] {
                   EXPECT_TRUE(boxes.Boxes().empty());
                   EXPECT_EQ(Selected(), "alpha");
                   EXPECT_EQ(Text(profile_get_server(store.get(), "beta")), "fixed.example.com");
                   EXPECT_EQ(Text(profile_get_user(store.get(), "beta")), "bob");
                   EXPECT_EQ(server->GetValue(), "alpha.example.com");
               }),
        Do("close box", [&] { dialog->Close(); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
}

// Done checks the proxy port, only when a proxy server is given, and then the selected profile's
// port. On any refusal the box shows, the dialog stays open and nothing is written: not
// keep-alive, not the proxy, not beta's user.
TEST_F(SettingsDialog, DoneChecksEverythingBeforeWritingAnything)
{
    struct Case {
        const char *what;
        const char *proxy, *proxyPort, *profilePort;
        const char *message;
    } cases[] = {
        {"proxy without a port", "proxy.example.com", "", "8443", "Invalid proxy port"},
        {"proxy port out of range", "proxy.example.com", "70000", "8443", "Invalid proxy port"},
        {"proxy port not a number", "proxy.example.com", "31x8", "8443", "Invalid proxy port"},
        {"profile port not a number", "", "", "443x", "Invalid port number 443x"},
        {"profile port out of range", "", "", "0", "Invalid port number 0"},
    };
    MessageBoxCatcher boxes;
    // beta is selected first, so that Done checks and writes its fields.
    std::vector<Step> steps{WaitShown(*dialog), Do("select beta", [&] { ClickItem(0); })};
    for (const Case &c : cases)
        steps.push_back(Do(c.what, [&, c] {
            keepalive->SetValue(true);
            TypeInto(proxy, c.proxy);
            TypeInto(proxyPort, c.proxyPort);
            TypeInto(port, c.profilePort);
            TypeInto(user, "bob");
            Click(done);
            EXPECT_EQ(boxes.Take(), Messages{c.message});
            EXPECT_TRUE(dialog->IsModal()) << "the dialog stays open";
            EXPECT_EQ(profile_store_get_keepalive(store.get()), 0) << "nothing written";
            EXPECT_EQ(Text(profile_store_get_proxyserver(store.get())), "") << "nothing written";
            EXPECT_EQ(Text(profile_get_user(store.get(), "beta")), "bo") << "nothing written";
        }));
    // Without a proxy server the proxy port is not looked at.
    steps.push_back(Do("accepted", [&] {
        TypeInto(proxy, "");
        TypeInto(proxyPort, "abc");
        TypeInto(port, "9443");
        Click(done);
    }));
    ModalScript script(std::move(steps));
    EXPECT_EQ(script.Run(*dialog), wxID_OK);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(profile_store_get_keepalive(store.get()), 1);
    // With no proxy server, the proxy port "abc" is stored as typed.
    EXPECT_EQ(Text(profile_store_get_proxyport(store.get())), "abc");
    EXPECT_EQ(Text(profile_get_port(store.get(), "beta")), "9443");
    EXPECT_EQ(Text(profile_get_user(store.get(), "beta")), "bob");
}

// After both profiles are deleted, RefreshSettings leaves the list with no rows and no column.
// Remove with nothing selected does nothing, and Done still writes the global settings.
TEST_F(SettingsDialog, StoreWithoutProfiles)
{
    ASSERT_EQ(profile_delete(store.get(), "alpha"), 0);
    ASSERT_EQ(profile_delete(store.get(), "beta"), 0);
    dialog->RefreshSettings();
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_EQ(list->GetColumnCount(), 0);
    ModalScript script({
        WaitShown(*dialog),
        Do("remove with nothing selected", [&] { Click(remove); }),
        Do("global settings",
           [&] {
               Click(autostart);
               TypeInto(proxyUser, "carol");
               Click(done);
           }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_OK);
    EXPECT_TRUE(Names(store.get()).empty());
    EXPECT_EQ(profile_store_get_autostart(store.get()), 1);
    EXPECT_EQ(Text(profile_store_get_proxyuser(store.get())), "carol");
}

TEST_F(SettingsDialog, AddProfileThroughTheNewConnectionDialog)
{
    HvcsslvpnNewProfileDialog *newProfile = dialog->NewProfileDialog();
    auto *newName = NthControl<wxTextCtrl>(newProfile, 1);
    auto *newServer = NthControl<wxTextCtrl>(newProfile, 3);
    auto *newPort = NthControl<wxTextCtrl>(newProfile, 5);
    // The stale texts show that Add clears the New connection dialog before showing it, including
    // putting the port back to 10443.
    newName->ChangeValue("left from last time");
    newPort->ChangeValue("1");
    ModalScript script({
        WaitShown(*dialog),
        Do("select alpha and add", [&] {
            ClickItem(1);
            // The New connection dialog runs its own modal loop inside this click, so the script's
            // next steps act on it before the click returns.
            Click(add);  // returns once the New connection dialog has ended
        }),
        WaitShown(*newProfile),
        Expect("cleared before showing",
               [&] {
                   EXPECT_EQ(newName->GetValue(), "");
                   EXPECT_EQ(newPort->GetValue(), "10443");
               }),
        Do("create gamma",
           [&] {
               TypeInto(newName, "gamma");
               TypeInto(newServer, "gamma.example.com");
               // Control 16 of the New connection dialog is its Create button.
               Click(NthControl<wxButton>(newProfile, 16));
           }),
        WaitFor("back in Settings", [&] { return !newProfile->IsShown(); }),
        Expect("list refilled, nothing selected",
               [&] {
                   // The list is refilled newest first and the selection cleared, while the fields
                   // still show alpha's texts.
                   EXPECT_EQ(Items(), (std::vector<std::string>{"gamma", "beta", "alpha"}));
                   EXPECT_EQ(Selected(), "");
                   EXPECT_EQ(server->GetValue(), "alpha.example.com") << "the fields are not touched";
               }),
        Do("done", [&] { Click(done); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_OK);
    EXPECT_EQ(Text(profile_get_server(store.get(), "gamma")), "gamma.example.com");
}

// Remove deletes the selected profile from the store and the list and clears the selection, but
// leaves its texts in the fields. Done does not write beta back.
TEST_F(SettingsDialog, RemoveProfileKeepsItsTextsShown)
{
    ModalScript script({
        WaitShown(*dialog),
        Do("select beta and remove",
           [&] {
               ClickItem(0);
               Click(remove);
           }),
        Expect("beta gone, its texts still shown",
               [&] {
                   EXPECT_EQ(Names(store.get()), std::vector<std::string>{"alpha"});
                   EXPECT_EQ(Items(), std::vector<std::string>{"alpha"});
                   EXPECT_EQ(Selected(), "");
                   EXPECT_EQ(server->GetValue(), "beta.example.com");
               }),
        Do("done", [&] { Click(done); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_OK);
    EXPECT_EQ(Names(store.get()), std::vector<std::string>{"alpha"});
}

// The cancelled chooser leaves beta's stored certificate path in the field.
TEST_F(SettingsDialog, BrowseOpensTheChooserForTheProfileCertificate)
{
    FileChooserCatcher chooser;
    ModalScript script({
        WaitShown(*dialog),
        Do("select beta and browse",
           [&] {
               ClickItem(0);
               Click(browse);
           }),
        Expect("chooser asked, field unchanged",
               [&] {
                   EXPECT_EQ(chooser.shown, 1);
                   EXPECT_EQ(certificate->GetValue(), "/b.p12");
               }),
        Do("close box", [&] { dialog->Close(); }),
    });
    EXPECT_EQ(script.Run(*dialog), wxID_CANCEL);
}

// RefreshSettings throws away unsaved typed values and reloads the global settings from the store.
// It is called here before the dialog is shown.
TEST_F(SettingsDialog, RefreshReloadsTheGlobalsFromTheStore)
{
    keepalive->SetValue(true);
    proxy->ChangeValue("typed but never saved");
    profile_store_set_autostart(store.get(), 1);
    profile_store_set_proxyserver(store.get(), "stored.example.com");
    dialog->RefreshSettings();
    EXPECT_FALSE(keepalive->GetValue());
    EXPECT_TRUE(autostart->GetValue());
    EXPECT_EQ(proxy->GetValue(), "stored.example.com");
}

} // namespace
