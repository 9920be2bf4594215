// The change-password, certificate warning and connection status dialogs,
// shown for real on a private X server and driven by simulated input.
#include "cert_warning_dialog.h"
#include "change_password_dialog.h"
#include "status_dialog.h"

#include "dialog_harness.h"

#include <gtest/gtest.h>

#include <wx/display.h>

#include <wx/button.h>
#include <wx/stattext.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using hvc_test::Click;
using hvc_test::ControlSpec;
using hvc_test::Expect;
using hvc_test::ModalScript;
using hvc_test::SaveScreenshot;
using hvc_test::Step;
using hvc_test::TypeInto;
using hvc_test::WaitFor;

// Finds the window with this id and casts it to T; a missing control, or one of another class,
// records a non-fatal failure and yields nullptr, so the test goes on.
template <typename T>
T *Control(wxWindow *dialog, int id)
{
    T *control = dynamic_cast<T *>(dialog->FindWindow(id));
    EXPECT_TRUE(control) << "no control with id " << id;
    return control;
}

// The n-th child control (from 0), in creation order.
wxWindow *NthControl(wxWindow *dialog, size_t n)
{
    // Only non-top-level children are counted, so a dialog or frame owned by the dialog never
    // shifts the indexes. An n past the last control gives nullptr.
    size_t i = 0;
    for (wxWindow *child : dialog->GetChildren())
        if (!child->IsTopLevel() && i++ == n)
            return child;
    return nullptr;
}

// A step that polls until the dialog is mapped, so that later steps act on a visible window. The
// lambda holds the dialog by reference, so the dialog must outlive the script.
Step WaitShown(wxDialog &dialog)
{
    return WaitFor("dialog shown", [&dialog] { return dialog.IsShownOnScreen(); });
}

// ---- change password ----

class ChangePasswordDialog : public testing::Test {
protected:
    // Members initialise in declaration order, so the dialog is built before the lookups below
    // read from it. Moving a pointer above it would search an unconstructed dialog.
    HvcsslvpnChangePasswordDialog dialog{nullptr};
    // Ids 0 to 3 are the new-password field, the confirmation field, OK and Cancel, in that order.
    wxTextCtrl *password = Control<wxTextCtrl>(&dialog, 0);
    wxTextCtrl *confirmation = Control<wxTextCtrl>(&dialog, 1);
    wxButton *ok = Control<wxButton>(&dialog, 2);
    wxButton *cancel = Control<wxButton>(&dialog, 3);
};

TEST_F(ChangePasswordDialog, Layout)
{
    EXPECT_EQ(dialog.GetTitle(), "Authentication Required");
    EXPECT_EQ(dialog.GetName(), "dialog");
    EXPECT_TRUE(dialog.HasFlag(wxRESIZE_BORDER));
    // The second static text is the server-message label, empty until SetServerMessage fills it.
    // Cancel (id 3) is created before OK (id 2), so OK is the last child, index 7.
    hvc_test::ExpectControls(&dialog, {
        {CLASSINFO(wxStaticText), "Message/challenge from Server", wxID_ANY, 20, 20, -1, -1},
        {CLASSINFO(wxStaticText), "", wxID_ANY, 20, 50, -1, -1},
        {CLASSINFO(wxStaticText), "New password:", wxID_ANY, 20, 80, 150, -1},
        {CLASSINFO(wxTextCtrl), "", 0, 170, 80, 250, -1},
        {CLASSINFO(wxStaticText), "Confirm password:", wxID_ANY, 20, 110, 150, -1},
        {CLASSINFO(wxTextCtrl), "", 1, 170, 110, 250, -1},
        {CLASSINFO(wxButton), "Cancel", 3, 220, 160, -1, -1},
        {CLASSINFO(wxButton), "OK", 2, 320, 160, -1, -1},
    });
    hvc_test::ExpectFixedClientSize(&dialog, wxSize(442, 200));
    // Child 0 is the heading above the server message.
    EXPECT_EQ(NthControl(&dialog, 0)->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_TRUE(password->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(confirmation->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(ok->IsEnabled()) << "OK starts disabled";

    // Set before showing, so the on-screen checks see the message in place.
    dialog.SetServerMessage("Your password has expired. Choose a new one.");
    ModalScript script({
        WaitShown(dialog),
        Expect("focus in the new-password field", [&] { EXPECT_EQ(wxWindow::FindFocus(), password); }),
        Expect("layout on screen",
               [&] {
                   // Typing happens inside this step so the screenshot shows filled fields. The
                   // last step presses Cancel, which is why Run must return wxID_CANCEL.
                   hvc_test::ExpectNoOverlapOrClipping(&dialog);
                   TypeInto(password, "newsecret");
                   TypeInto(confirmation, "newsecret");
                   SaveScreenshot(&dialog, "change_password");
               }),
        {"cancel", [&] { Click(cancel); return true; }},
    });
    EXPECT_EQ(script.Run(dialog), wxID_CANCEL);
}

TEST_F(ChangePasswordDialog, OkFollowsBothEntries)
{
    // Each entry is one state of both fields and whether OK must then be enabled. The entries run
    // in order on one dialog, so each builds on the values left by the previous one.
    struct Entry {
        const char *password, *confirmation;
        bool ok;
    } entries[] = {
        {"secret1", "", false},
        {"secret1", "secret1", true},
        {"secret1", "secret1x", false},
        {"secret1", "Secret1", false},
        {"secret1", "secret1", true},
        {"", "secret1", false},
        // Typed and erased again: two empty entries do not confirm anything.
        {"", "", false},
        {"pw2", "pw2", true},
    };
    // All steps are collected first and then handed to one ModalScript, so they run in order
    // inside a single modal loop.
    std::vector<Step> steps{WaitShown(dialog)};
    for (const Entry &e : entries)
        steps.push_back(Expect(std::string("'") + e.password + "' / '" + e.confirmation + "'", [this, e] {
            // A field is only retyped when its value differs, so state carries over. For example,
            // the {"", ""} entry follows {"", "secret1"} and only empties the confirmation field.
            if (password->GetValue() != e.password)
                TypeInto(password, e.password);
            if (confirmation->GetValue() != e.confirmation)
                TypeInto(confirmation, e.confirmation);
            // These checks need TypeInto to leave the field holding exactly the given text, an
            // empty string included.
            EXPECT_EQ(password->GetValue(), e.password);
            EXPECT_EQ(confirmation->GetValue(), e.confirmation);
            // The {"secret1", "Secret1"} entry shows that matching is case-sensitive. An empty
            // pair keeps OK disabled even though the two values are equal.
            EXPECT_EQ(ok->IsEnabled(), e.ok);
        }));
    steps.push_back({"OK", [&] { Click(ok); return true; }});
    ModalScript script(std::move(steps));
    EXPECT_EQ(script.Run(dialog), wxID_OK);
    // The result is the value of the last pair typed before OK, not any earlier confirmed pair.
    EXPECT_EQ(dialog.GetNewPassword(), "pw2");
}

TEST_F(ChangePasswordDialog, CancelAndCloseBoxEndWithTheCancelCode)
{
    // The same dialog object is run modally twice, once for each way of leaving. The second pass
    // retypes "abc" into fields that already hold it.
    for (bool closeBox : {false, true}) {
        ModalScript script({
            WaitShown(dialog),
            {"confirm a password, then leave",
             [&, closeBox] {
                 TypeInto(password, "abc");
                 TypeInto(confirmation, "abc");
                 EXPECT_TRUE(ok->IsEnabled());
                 if (closeBox)
                     dialog.Close();  // what the window manager's close box sends
                 else
                     Click(cancel);
                 // The field values are never read afterwards. Only the return code is checked.
                 return true;
             }},
        });
        EXPECT_EQ(script.Run(dialog), wxID_CANCEL) << (closeBox ? "close box" : "Cancel");
    }
}

// Nothing is shown here; every size and position is read right after each SetServerMessage call.
TEST_F(ChangePasswordDialog, ServerMessageBreaksLinesAtDollars)
{
    auto *label = dynamic_cast<wxStaticText *>(NthControl(&dialog, 1));
    ASSERT_TRUE(label);
    // A one-line message leaves the "New password:" label (child 2) at its designed place, (20,
    // 80).
    dialog.SetServerMessage("Password");
    const int oneLine = label->GetSize().y;
    EXPECT_EQ(NthControl(&dialog, 2)->GetPosition(), wxPoint(20, 80)) << "one line leaves the layout";
    // Each '$' becomes a line break in the label, so the label grows taller.
    dialog.SetServerMessage("Password$expired");
    EXPECT_EQ(label->GetLabelText(), "Password\nexpired");
    EXPECT_GT(label->GetSize().y, oneLine) << "two lines are taller than one";
    // A null message is ignored: the label keeps the two lines set above.
    dialog.SetServerMessage(nullptr);
    EXPECT_EQ(label->GetLabelText(), "Password\nexpired") << "no message leaves the label";
    // GetLabelText strips mnemonic markers, so this equality holds only if the ampersand is kept
    // as literal text.
    dialog.SetServerMessage("Tom & Jerry's gateway");
    EXPECT_EQ(label->GetLabelText(), "Tom & Jerry's gateway") << "an ampersand is text";
    // Going back to one line restores both the field position and the 442×200 client size.
    EXPECT_EQ(NthControl(&dialog, 2)->GetPosition(), wxPoint(20, 80)) << "back to one line";
    hvc_test::ExpectFixedClientSize(&dialog, wxSize(442, 200));
}

// Shown modally: `check` runs once the dialog is on the screen (with the
// check that nothing overlaps or is cut), then a password is confirmed and
// OK pressed. The dialog's result.
int ConfirmOnScreen(HvcsslvpnChangePasswordDialog &dialog, const std::function<void()> &check)
{
    // The controls are looked up by the same ids as the fixture uses. The check runs before
    // typing, so it sees empty fields.
    auto *password = Control<wxTextCtrl>(&dialog, 0);
    auto *confirmation = Control<wxTextCtrl>(&dialog, 1);
    auto *ok = Control<wxButton>(&dialog, 2);
    ModalScript script({
        WaitShown(dialog),
        Expect("on screen",
               [&] {
                   hvc_test::ExpectNoOverlapOrClipping(&dialog);
                   check();
                   TypeInto(password, "abc");
                   TypeInto(confirmation, "abc");
               }),
        {"OK", [&] { Click(ok); return true; }},
    });
    // Callers expect wxID_OK, the result of pressing OK after the confirmation matches.
    return script.Run(dialog);
}

// A message of several lines moves the fields down rather than covering them.
// As in use, each message gets a dialog of its own.
TEST(ChangePasswordDialogMessage, SeveralLinesMakeRoom)
{
    // The messages break into two lines and four lines, both taller than the one-line layout.
    const char *messages[] = {
        "Your password has expired.$Choose a new one of at least 8 characters.",
        "Your password has expired.$It must have 8 characters,$one digit$and one capital letter.",
    };
    for (const char *message : messages) {
        HvcsslvpnChangePasswordDialog dialog(nullptr);
        dialog.SetServerMessage(message);
        // The bottom edge of the message label (child 1) must lie above the top of the "New
        // password:" label (child 2).
        const int bottom = NthControl(&dialog, 1)->GetRect().GetBottom();
        EXPECT_GT(NthControl(&dialog, 2)->GetPosition().y, bottom) << message;
        // In the base layout OK sits at y 160 in a client area 200 high, which gives 40. The gap
        // must stay 40 however tall the dialog gets.
        EXPECT_EQ(dialog.GetClientSize().y - NthControl(&dialog, 7)->GetPosition().y, 40)
            << "the buttons keep their place at the bottom";
        // The client size is read before showing; the on-screen check then requires that showing
        // did not change it.
        const wxSize client = dialog.GetClientSize();
        EXPECT_GT(client.y, 200);
        EXPECT_EQ(ConfirmOnScreen(dialog,
                                  [&] {
                                      hvc_test::ExpectFixedClientSize(&dialog, client);
                                      // The height is part of the file name, so the two messages
                                      // save distinct screenshots.
                                      SaveScreenshot(&dialog, "change_password_lines_" + std::to_string(client.y));
                                  }),
                  wxID_OK);
    }
}

// A message far too long for the screen (1024 line breaks, or one line far
// wider than the dialog) scrolls in a read-only field: the dialog with its
// buttons fits the screen and keeps its width.
TEST(ChangePasswordDialogMessage, ALongMessageScrollsInADialogThatFitsTheScreen)
{
    // `tall` is 1024 '$' characters, which become 1024 line breaks. `wide` is 27 characters of
    // text followed by 3000 'x'.
    const std::string tall(1024, '$');
    const std::string wide = "Your password has expired. " + std::string(3000, 'x');
    // The loop goes over pointers so that the check below can tell the two messages apart by
    // address.
    for (const std::string *message : {&tall, &wide}) {
        HvcsslvpnChangePasswordDialog dialog(nullptr);
        dialog.SetServerMessage(message->c_str());
        wxTextCtrl *field = dialog.LongMessage();
        ASSERT_NE(field, nullptr);
        EXPECT_TRUE(field->IsShown());
        EXPECT_FALSE(NthControl(&dialog, 1)->IsShown()) << "the label gives way to the field";
        EXPECT_TRUE(field->HasFlag(wxTE_MULTILINE));
        EXPECT_TRUE(field->HasFlag(wxTE_READONLY));
        if (message == &tall) {
            // Every '$' becomes '\n' in the read-only field, just as in the label.
            EXPECT_EQ(field->GetValue(), wxString(std::string(1024, '\n')));
        }
        // The client area of display 0 is the primary screen without its panels. The dialog's
        // outer height must fit inside it.
        const wxRect screen = wxDisplay(0u).GetClientArea();
        EXPECT_LE(dialog.GetSize().y, screen.height) << dialog.GetSize().y;
        // The width stays 442 even for the 3000-character line.
        EXPECT_EQ(dialog.GetClientSize().x, 442);
        EXPECT_EQ(dialog.GetClientSize().y - NthControl(&dialog, 7)->GetPosition().y, 40)
            << "the buttons keep their place at the bottom";
        EXPECT_EQ(ConfirmOnScreen(dialog,
                                  [&] {
                                      // These are checked in screen coordinates once mapped: OK's
                                      // bottom edge must be within the screen and the dialog's top
                                      // must not be above it.
                                      EXPECT_LE(NthControl(&dialog, 7)->GetScreenRect().GetBottom(),
                                                screen.GetBottom())
                                          << "OK is on the screen";
                                      EXPECT_GE(dialog.GetScreenRect().y, screen.y);
                                  }),
                  wxID_OK);
    }
    // A short message again in the same dialog: back to the label.
    HvcsslvpnChangePasswordDialog dialog(nullptr);
    // A long message first, so the field exists; then a short one in the same dialog must hide it
    // and show the label again.
    dialog.SetServerMessage(tall.c_str());
    dialog.SetServerMessage("Password$expired");
    EXPECT_FALSE(dialog.LongMessage()->IsShown());
    EXPECT_TRUE(NthControl(&dialog, 1)->IsShown());
}

// ---- certificate warning ----

const char *kWarning =
    "You are connecting to an untrusted server. which could put your\n"
    "confidential information at risk. Would you like to connect to \n"
    "this server?";

class CertWarningDialog : public testing::Test {
protected:
    // Ids 1, 2 and 3 are Show Certificate, Cancel and Continue. The text field has no id, so it is
    // found as child 5, the sixth created.
    HvcsslvpnCertWarningDialog dialog{nullptr};
    wxButton *show = Control<wxButton>(&dialog, 1);
    wxButton *cancel = Control<wxButton>(&dialog, 2);
    wxButton *proceed = Control<wxButton>(&dialog, 3);
    // This may be nullptr; each test that uses the field asserts it first.
    wxTextCtrl *text = dynamic_cast<wxTextCtrl *>(NthControl(&dialog, 5));
};

TEST_F(CertWarningDialog, LayoutFolded)
{
    EXPECT_EQ(dialog.GetTitle(), "Warning");
    EXPECT_EQ(dialog.GetName(), "dialog");
    EXPECT_TRUE(dialog.HasFlag(wxRESIZE_BORDER));
    // The text field starts at y 167 and is 400 high, below the folded client height of 165, so
    // folded it is out of view. Unfolded, the client height of 585 is 420 more.
    hvc_test::ExpectControls(&dialog, {
        {CLASSINFO(wxStaticText), "The certificate for the SSLVPN server is invalid.", wxID_ANY, 20, 20, -1, -1},
        {CLASSINFO(wxStaticText), kWarning, wxID_ANY, 20, 52, -1, -1},
        {CLASSINFO(wxButton), "Show Certificate", 1, 20, 117, -1, -1},
        {CLASSINFO(wxButton), "Cancel", 2, 220, 117, -1, -1},
        {CLASSINFO(wxButton), "Continue", 3, 320, 117, -1, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 20, 167, 400, 400},
    });
    hvc_test::ExpectFixedClientSize(&dialog, wxSize(442, 165));
    EXPECT_TRUE(dialog.DetailsHidden());
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->HasFlag(wxTE_MULTILINE));
    EXPECT_TRUE(text->HasFlag(wxTE_READONLY));
    EXPECT_TRUE(text->HasFlag(wxHSCROLL));
    EXPECT_EQ(NthControl(&dialog, 0)->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    // The warning text is one point smaller than the dialog's own font.
    EXPECT_EQ(NthControl(&dialog, 1)->GetFont().GetPointSize(), dialog.GetFont().GetPointSize() - 1);
    // wxDialog's default handlers end the modal loop for wxID_OK and wxID_CANCEL buttons, so these
    // custom ids must differ from both.
    for (int id : {1, 2, 3})
        EXPECT_TRUE(id != wxID_OK && id != wxID_CANCEL);

    ModalScript script({
        WaitShown(dialog),
        Expect("folded layout on screen",
               [&] {
                   // The field's top is at or below the client bottom, hidden while folded.
                   EXPECT_GE(text->GetRect().y, dialog.GetClientSize().y) << "the text starts out of view";
                   // The field is left out of the overlap check because, folded, it is cut off by
                   // design.
                   hvc_test::ExpectNoOverlapOrClipping(&dialog, {text});
                   SaveScreenshot(&dialog, "cert_warning");
               }),
        {"continue", [&] { Click(proceed); return true; }},
    });
    EXPECT_EQ(script.Run(dialog), wxID_OK);
}

TEST_F(CertWarningDialog, ShowCertificateUnfoldsAndFoldsAgain)
{
    // The '$' separators turn into separate lines in the field.
    dialog.SetCertificateText("Subject: CN=gateway.example.com, O=Example$Issuer: CN=Example Test CA$"
                              "Fingerprint: 3A:7F:00:12:9B:44:C1:D2:E3:F4:05:16:27:38:49:5A:6B:7C:8D:9E:AF:B0:"
                              "C1:D2:E3:F4:05:16:27:38:49:5A");
    ModalScript script({
        WaitShown(dialog),
        {"show", [&] { Click(show); return true; }},
        WaitFor("unfolded", [&] { return dialog.GetClientSize() == wxSize(442, 585); }),
        Expect("unfolded layout",
               [&] {
                   EXPECT_FALSE(dialog.DetailsHidden());
                   hvc_test::ExpectFixedClientSize(&dialog, wxSize(442, 585));
                   hvc_test::ExpectNoOverlapOrClipping(&dialog);
                   // The button keeps the same label in both states; only the dialog size toggles.
                   EXPECT_EQ(show->GetLabel(), "Show Certificate");
                   SaveScreenshot(&dialog, "cert_warning_details");
               }),
        {"show again", [&] { Click(show); return true; }},
        WaitFor("folded", [&] { return dialog.GetClientSize() == wxSize(442, 165); }),
        Expect("folded again",
               [&] {
                   EXPECT_TRUE(dialog.DetailsHidden());
                   hvc_test::ExpectFixedClientSize(&dialog, wxSize(442, 165));
                   EXPECT_EQ(show->GetLabel(), "Show Certificate");
               }),
        {"continue", [&] { Click(proceed); return true; }},
    });
    // Folding and unfolding do not end the dialog; only Continue does, with wxID_OK.
    EXPECT_EQ(script.Run(dialog), wxID_OK);
}

TEST_F(CertWarningDialog, CancelAndCloseBoxRefuse)
{
    for (bool closeBox : {false, true}) {
        ModalScript script({
            WaitShown(dialog),
            {"leave",
             [&, closeBox] {
                 if (closeBox)
                     dialog.Close();
                 else
                     Click(cancel);
                 return true;
             }},
        });
        // As with the password dialog, one dialog object serves both passes.
        EXPECT_EQ(script.Run(dialog), wxID_CANCEL) << (closeBox ? "close box" : "Cancel");
    }
}

// Bytes that are not UTF-8 never blank the text; controls show as escapes.
TEST_F(CertWarningDialog, CertificateTextIsNeverBlankedByAGateway)
{
    ASSERT_TRUE(text);
    // The two invalid bytes each become U+FFFD in the expected text. The escape byte shows as the
    // four characters backslash, x, 1, b, and '$' still becomes a line break.
    dialog.SetCertificateText("Netscape Comment:$Issued by \xff\xfe corp\x1b[8m");
    EXPECT_EQ(text->GetValue(), wxString::FromUTF8("Netscape Comment:\nIssued by \xef\xbf\xbd\xef\xbf\xbd corp\\x1b[8m"));
}

TEST_F(CertWarningDialog, CertificateTextBreaksLinesAtDollars)
{
    ASSERT_TRUE(text);
    // On a fresh dialog, null leaves the field empty. After text has been set, null keeps that
    // text, as the later check shows.
    dialog.SetCertificateText(nullptr);
    EXPECT_EQ(text->GetValue(), "") << "no text leaves the field empty";
    dialog.SetCertificateText("Subject: CN=a$Issuer: CN=b");
    EXPECT_EQ(text->GetValue(), "Subject: CN=a\nIssuer: CN=b");
    EXPECT_EQ(text->GetNumberOfLines(), 2);
    dialog.SetCertificateText(nullptr);
    EXPECT_EQ(text->GetValue(), "Subject: CN=a\nIssuer: CN=b");
}

// ---- connection status ----

struct RecordingOwner : StatusDialogOwner {
    // The dialog is held so that StopConnection can see whether the modal loop is still running at
    // the moment it is called.
    explicit RecordingOwner(wxDialog &d) : dialog(d) {}
    void StopConnection() override
    {
        calls.push_back("stop");
        // Only this assignment can make stillModal false, so a false value proves the loop had
        // ended before the stop.
        stillModal = dialog.IsModal();
    }
    void LoadProfileIntoForm() override { calls.push_back("reload"); }

    wxDialog &dialog;
    std::vector<std::string> calls;
    bool stillModal = true;
};

class StatusDialog : public testing::Test {
protected:
    // The owner is set before any test runs, so Stop always has someone to call.
    StatusDialog() { dialog.SetOwner(&owner); }

    HvcsslvpnStatusDialog dialog{nullptr};
    // Declared after the dialog, so the reference it takes is to a fully built dialog.
    RecordingOwner owner{dialog};
    wxButton *stop = Control<wxButton>(&dialog, 0);
};

TEST_F(StatusDialog, Layout)
{
    EXPECT_EQ(dialog.GetTitle(), "Connection status");
    EXPECT_EQ(dialog.GetName(), "dialog");
    std::vector<ControlSpec> specs;
    const char *titles[] = {"Connection:", "Server:", "Status:", "Duration:", "Bytes received:", "Bytes sent:"};
    // Each of the six rows creates a title and then a value, 30 pixels apart from y 30. Row 5 sits
    // at y 180, above the Stop button at y 225.
    for (int row = 0; row < 6; ++row) {
        specs.push_back({CLASSINFO(wxStaticText), titles[row], wxID_ANY, 30, 30 + 30 * row, 120, -1});
        specs.push_back({CLASSINFO(wxStaticText), "", wxID_ANY, 150, 30 + 30 * row, 180, -1});
    }
    specs.push_back({CLASSINFO(wxButton), "Stop", 0, 153, 225, 153, -1});
    hvc_test::ExpectControls(&dialog, specs);
    EXPECT_EQ(dialog.GetClientSize(), wxSize(460, 270));

    // Each setter fills its own row.
    dialog.SetConnectionValue("office");
    dialog.SetServerValue("https://gw.example.com:10443/sales");
    dialog.SetStatusValue("Tunnel running");
    dialog.SetDurationValue("01:02:03");
    dialog.SetReceivedValue("1.500 M");
    dialog.SetSentValue("812.250 K");
    const char *values[] = {"office", "https://gw.example.com:10443/sales", "Tunnel running", "01:02:03",
                            "1.500 M", "812.250 K"};
    // Values are the odd children 1, 3, …, 11, because each row's title is created before its
    // value.
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(NthControl(&dialog, 2 * row + 1)->GetLabel(), values[row]) << "row " << row;

    ModalScript script({
        WaitShown(dialog),
        Expect("layout on screen",
               [&] {
                   hvc_test::ExpectNoOverlapOrClipping(&dialog);
                   SaveScreenshot(&dialog, "connection_status");
               }),
        {"close box", [&] { dialog.Close(); return true; }},
    });
    EXPECT_EQ(script.Run(dialog), wxID_CANCEL);
    // Closing with the close box gives wxID_CANCEL and calls neither StopConnection nor
    // LoadProfileIntoForm.
    EXPECT_TRUE(owner.calls.empty()) << "the close box stops nothing";
}

TEST_F(StatusDialog, StopEndsTheLoopThenStopsAndReloads)
{
    ModalScript script({
        WaitShown(dialog),
        {"stop", [&] { Click(stop); return true; }},
    });
    // Stop ends the loop with wxID_OK. The owner is told to stop, then to reload, in that order.
    EXPECT_EQ(script.Run(dialog), wxID_OK);
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"stop", "reload"}));
    EXPECT_FALSE(owner.stillModal) << "the loop ends before the connection is stopped";
}

TEST_F(StatusDialog, StopWhenNotShownStopsWithoutEndingALoop)
{
    // The assertion handler fails the test if a loop that is not running is ended.
    wxCommandEvent click(wxEVT_BUTTON, HvcsslvpnStatusDialog::ID_STOP);
    click.SetEventObject(stop);
    // ProcessEvent handles the event at once, so the owner calls can be checked on the next line.
    stop->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"stop", "reload"}));
}

} // namespace
