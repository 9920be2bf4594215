// The main window in a process of its own making: its form and menus, the
// profile store's file, the checks of Connect, and the status poll against
// a session whose engine side the test plays over the session's sockets.
//
// Needs root: each process gets a private /tmp (where another user's files
// are played) and a network of its own, where a name lookup fails at once
// instead of waiting for a name server.
#include "app.h"
#include "cert_warning_dialog.h"
#include "change_password_dialog.h"
#include "dialog_harness.h"
#include "engine/temp_files.h"
#include "frame.h"
#include "instance_lock.h"
#include "message.h"
#include "private_tmp.h"
#include "profile.h"
#include "session.h"
#include "settings_dialog.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Hands the tests the frame's form fields, the gateway host, realm and port that Connect worked
// out, and the frame's AttachSession, all taken straight from the frame's own members. Only the
// tests use it.
struct FrameTestAccess {
    // Returns AttachSession's result. Each poll test asserts it is true before it shows the status
    // window, because every later step talks to the session attached here.
    static bool SetSession(HvcsslvpnFrame &f, sslvpn_session *s) { return f.AttachSession(s); }
    static wxChoice *Choice(HvcsslvpnFrame &f) { return f.m_connectionChoice; }
    static wxButton *Connect(HvcsslvpnFrame &f) { return f.m_connectButton; }
    static wxTextCtrl *Server(HvcsslvpnFrame &f) { return f.m_server; }
    static wxTextCtrl *Port(HvcsslvpnFrame &f) { return f.m_port; }
    static wxTextCtrl *User(HvcsslvpnFrame &f) { return f.m_user; }
    static wxTextCtrl *Password(HvcsslvpnFrame &f) { return f.m_password; }
    static wxTextCtrl *Certificate(HvcsslvpnFrame &f) { return f.m_certificate; }
    static std::string Host(HvcsslvpnFrame &f) { return f.m_gatewayHost; }
    static std::string Realm(HvcsslvpnFrame &f) { return f.m_realm; }
    static long GatewayPort(const HvcsslvpnFrame &f) { return f.m_gatewayPort; }
};

namespace {

using hvc_test::Click;
using hvc_test::Expect;
using hvc_test::MessageBoxCatcher;
using hvc_test::ModalScript;
using hvc_test::Step;
using hvc_test::TypeInto;
using hvc_test::WaitFor;
using A = FrameTestAccess;
using hvc_test::read_file;
namespace fs = std::filesystem;

// A private /tmp and network for this process, once; false when refused.
bool private_tmp_and_network()
{
    // A function-local static is set up only once per process, on the first call. Every later test
    // gets the same answer without a second try. For a non-root user, geteuid() short-circuits the
    // && and enter_private_tmp is never called. CLONE_NEWNET gives the process a network of its
    // own, where the header says a name lookup fails at once.
    static const bool done = geteuid() == 0 && hvc_gui_test::enter_private_tmp(CLONE_NEWNET);
    return done;
}

// Runs the toolkit's loops for a while.
void Pump(int ms)
{
    // Runs ms / 10 rounds of a ten-millisecond sleep, with time spent yielding on top. Pump(205)
    // makes 20 rounds, and anything under 10 makes none. Yield(true) lets this run inside a modal
    // loop that is already yielding, without tripping the toolkit's re-entrancy check.
    for (int i = 0; i < ms / 10; ++i) {
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
}

// Gives the first top-level window of type T that is shown on screen, in the toolkit's list order,
// or null when there is none. The steps use it to find dialogs that the poll opens on its own,
// where the test holds no pointer.
template <typename T>
T *FindShown()
{
    for (wxWindow *w : wxTopLevelWindows)
        if (auto *t = dynamic_cast<T *>(w); t && t->IsShownOnScreen())
            return t;
    return nullptr;
}

// Walks the tree depth first, in creation order, putting each child before its own children. The
// window passed in is not added.
void Collect(wxWindow *window, std::vector<wxWindow *> &out)
{
    for (wxWindow *child : window->GetChildren()) {
        out.push_back(child);
        Collect(child, out);
    }
}

// Gives every descendant of type T, in the order Collect found them. The window itself is never
// part of the result.
template <typename T>
std::vector<T *> Descendants(wxWindow *window)
{
    std::vector<wxWindow *> all;
    Collect(window, all);
    std::vector<T *> out;
    for (wxWindow *w : all)
        if (auto *t = dynamic_cast<T *>(w))
            out.push_back(t);
    return out;
}

// The engine's side of a session: the test sends what the session process
// would send and reads the client's commands and answers.
class FakeEngine {
public:
    // Two socket pairs stand in for the engine. The client ends ([0]) are attached as a session,
    // and the test keeps the [1] ends. If either socketpair fails, session stays null and both fds
    // stay -1, which is why each test asserts session first.
    FakeEngine()
    {
        int cmd[2], msg[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cmd) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, msg) != 0)
            return;
        cmd_ = cmd[1];
        msg_ = msg[1];
        session = hvc::session::attach(cmd[0], msg[0]);
    }
    // Closes only the ends the test kept. After a failed construction these are -1, and close then
    // fails without effect.
    ~FakeEngine()
    {
        close(cmd_);
        close(msg_);
    }

    // Sends one typed text unit on the message socket, the way the session process would. The send
    // must report 0.
    void Text(int type, const char *text) { EXPECT_EQ(send_text_msg(msg_, type, text), 0); }
    // Sends a DOWN unit whose payload is the integer `code`, for the poll's end-of-tunnel
    // handling.
    void Down(int code) { EXPECT_EQ(send_int_msg(msg_, SSLVPN_MSG_DOWN, code), 0); }

    // The client's next prompt answer, when one has come.
    std::optional<std::string> Answer() { return Next(msg_, true); }
    // The client's commands so far, in order.
    std::vector<int> Commands()
    {
        // Drains every command unit that is waiting, without blocking. Each unit's first four
        // bytes are copied into an int; memcpy avoids an unaligned read. The values are added to
        // commands_, so each call returns the whole history so far, not only the new ones.
        while (auto c = Next(cmd_, false)) {
            int value = 0;
            memcpy(&value, c->data(), sizeof value);
            commands_.push_back(value);
        }
        return commands_;
    }
    sslvpn_session *session = nullptr;

private:
    // Never blocks. poll with a zero timeout reports readable data, and also a hang-up. The
    // one-byte MSG_PEEK then tells the two apart: 0 on end of stream gives nullopt. Only after
    // that is a whole unit read with recv_msg, and a unit shorter than four bytes counts as
    // nothing.
    std::optional<std::string> Next(int fd, bool text)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            return std::nullopt;
        char c;
        if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 1)
            return std::nullopt;
        std::vector<char> unit(SSLVPN_MSG_BUFSIZE);
        char *buf = unit.data();
        int n = recv_msg(fd, buf, unit.size());
        if (n < 4)
            return std::nullopt;
        // A command is just its four raw bytes. A text unit must be a PROMPT answer. It gives the
        // bytes after the type, up to the first NUL inside the n - 4 that came, so a unit of type
        // plus "1\0" gives "1".
        if (!text)
            return std::string(buf, 4);
        int type = 0;
        memcpy(&type, buf, 4);
        EXPECT_EQ(type, SSLVPN_MSG_PROMPT);
        return std::string(buf + 4, strnlen(buf + 4, static_cast<size_t>(n - 4)));
    }

    int cmd_ = -1;
    int msg_ = -1;
    std::vector<int> commands_;
};

// Each test starts with a fresh HOME under the private /tmp. The store, the lock and the session
// all begin empty, and nothing leaks between tests.
class MainWindow : public testing::Test {
protected:
    void SetUp() override
    {
        if (!private_tmp_and_network())
            GTEST_SKIP() << "needs root: a private /tmp and network";
        // mkdtemp writes the generated name over the XXXXXX inside the string's own buffer. The
        // buffer is writable through data() since C++17, so `dir` holds the real path afterwards.
        std::string dir = "/tmp/home-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir.data()));
        home = dir;
        // This must be set before Open, because the frame finds its store through HOME.
        setenv("HOME", home.c_str(), 1);
        // The lock goes beside the store, in this test's home.
        unsetenv("XDG_RUNTIME_DIR");
        // As in the program: a peer that has gone must not end the process.
        signal(SIGPIPE, SIG_IGN);
    }

    // Close comes before the directory is removed. The frame's end runs while its store and lock
    // folder still exist, and any message box it raises is still caught. The error_code overload
    // keeps a failed removal from throwing.
    void TearDown() override
    {
        Close();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // The store file as the window will find it.
    void WriteStore(const std::string &text) { std::ofstream(StorePath()) << text; }
    // A store file written by the store itself, from the default profile.
    void MakeStore(const std::function<void(profile_store *)> &edit)
    {
        // The path "none" under the home has no file, so the store starts from the default
        // profile. It is edited and then saved where the window will look for it.
        StoreFile made(home + "/none");
        edit(made.store);
        ASSERT_EQ(profile_store_save(made.store, StorePath().c_str()), PROFILE_SAVE_OK);
    }
    // The name the frame reads and writes in HOME. The tests write it before Open or read it back
    // afterwards.
    std::string StorePath() const { return home + "/.hvcsslvpnhistory"; }
    std::string LockPath() const { return hvc::gui::InstanceLockPath(home); }

    // The frame is built, shown and given 200 ms of event loop. Start-up work that runs from
    // events, such as the first store write or an automatic connect, gets its chance before the
    // test looks.
    void Open()
    {
        frame = new HvcsslvpnFrame(nullptr);
        SetMainWindow(frame);
        frame->Show();
        Pump(200);
    }

    // Safe to call twice: TearDown calls it even when a test already closed the frame. The frame
    // is deleted at once, not through Destroy, and the 50 ms pump lets pending events from its end
    // run out.
    void Close()
    {
        if (!frame)
            return;
        delete frame;
        frame = nullptr;
        Pump(50);
    }

    // A profile store as the file holds it now.
    struct StoreFile {
        // The store as loaded from `path`. It is freed when the object goes out of scope, so a
        // check can open the file, read it and forget it within one step.
        profile_store *store;
        explicit StoreFile(const std::string &path) : store(profile_store_load(path.c_str())) {}
        ~StoreFile() { profile_store_free(store); }
    };

    // ChangeValue, unlike SetValue, sends no text-change event. The form is filled without
    // starting whatever the frame does on edits. The password field is left as it is.
    void Fill(const char *server, const char *port, const char *user, const char *certificate = "")
    {
        A::Server(*frame)->ChangeValue(server);
        A::Port(*frame)->ChangeValue(port);
        A::User(*frame)->ChangeValue(user);
        A::Certificate(*frame)->ChangeValue(certificate);
    }

    // The button event goes through the frame's handlers synchronously. When this returns, the
    // checks of Connect have run and any refusal box is already in `boxes`.
    void PressConnect()
    {
        wxCommandEvent click(wxEVT_BUTTON, HvcsslvpnFrame::ID_CONNECT);
        click.SetEventObject(A::Connect(*frame));
        frame->ProcessWindowEvent(click);
    }

    // Shows the status window modally while `steps` run; the poll keeps
    // running underneath, as it does after a connect.
    int RunWithStatusWindow(std::vector<Step> steps, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // The script ends the status dialog at `limit`. Any steps still left, or a passed
        // deadline, fail the test.
        ModalScript script(std::move(steps));
        return script.Run(*frame->StatusDialog(), limit);
    }

    std::string home;
    // Declared before `boxes`, so that member still lives when TearDown deletes the frame. Boxes
    // raised by the window's end are caught too.
    HvcsslvpnFrame *frame = nullptr;
    // Every message box is caught, also those of the window's end.
    MessageBoxCatcher boxes;
};

// Waits for the client's next answer and compares it.
Step WaitForAnswer(FakeEngine &engine, std::string expected)
{
    // The engine is captured by reference, so it must outlive the script. Until an answer unit
    // arrives the step returns false and is tried again on the next tick. The first answer that
    // comes is the one compared.
    return WaitFor("answer " + expected, [&engine, expected] {
        std::optional<std::string> answer = engine.Answer();
        if (!answer)
            return false;
        EXPECT_EQ(*answer, expected);
        return true;
    });
}

// Lets the poll run for a while.
Step Wait(int ms)
{
    // The deadline sits behind a shared_ptr because std::function copies the lambda. The zero
    // time_point means "not started", so the wait counts from the step's first run, not from when
    // the step list was built.
    auto until = std::make_shared<std::chrono::steady_clock::time_point>();
    return WaitFor("wait " + std::to_string(ms) + " ms", [until, ms] {
        const auto now = std::chrono::steady_clock::now();
        if (*until == std::chrono::steady_clock::time_point{})
            *until = now + std::chrono::milliseconds(ms);
        return now >= *until;
    });
}

// The status window's "Stop".
Step PressStop(HvcsslvpnFrame *frame)
{
    // The Stop button is looked up by id when the step runs, and clicked through the X server like
    // a user's click.
    return {"Stop", [frame] {
                Click(frame->StatusDialog()->FindWindow(HvcsslvpnStatusDialog::ID_STOP));
                return true;
            }};
}

// Labels are compared as UTF-8 std::string.
std::string Label(wxStaticText *t)
{
    return t->GetLabel().utf8_string();
}

// The status window's value label beside `title`.
wxStaticText *ValueBeside(wxDialog *dialog, const char *title)
{
    // The status dialog lays each title label just before its value label. The walk skips children
    // that are not static texts and gives the static text that follows the one labelled `title`.
    // When there is none, a failure is recorded and the last static text seen is returned, which
    // may be null.
    wxStaticText *previous = nullptr;
    for (wxWindow *child : dialog->GetChildren()) {
        auto *t = dynamic_cast<wxStaticText *>(child);
        if (!t)
            continue;
        if (previous && previous->GetLabel() == title)
            return t;
        previous = t;
    }
    ADD_FAILURE() << "no value beside " << title;
    return previous;
}

// Checks the main window's title, flags, size, icon, menus and the place of each control, then
// saves a screenshot with the form filled in.
TEST_F(MainWindow, LayoutMenusAndScreenshot)
{
    Open();
    EXPECT_EQ(frame->GetTitle(), "Halvicorder SSLVPN");
    EXPECT_EQ(frame->GetName(), "frame");
    EXPECT_FALSE(frame->HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(frame->HasFlag(wxMAXIMIZE_BOX));
    // A 430 by 335 client area. The end-to-end test finds the menu bar's height by taking 335 from
    // the client height it measures.
    hvc_test::ExpectFixedClientSize(frame, wxSize(430, 335));
    ASSERT_EQ(frame->GetIcons().GetIconCount(), 1u);
    EXPECT_EQ(frame->GetIcons().GetIconByIndex(0).GetSize(), wxSize(48, 48));

    wxMenuBar *bar = frame->GetMenuBar();
    ASSERT_TRUE(bar);
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabel(0), "&File");
    EXPECT_EQ(bar->GetMenuLabel(1), "&Help");
    wxMenuItem *exit = bar->FindItem(wxID_EXIT);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->GetItemLabel(), "E&xit\tAlt-X");
    EXPECT_EQ(exit->GetHelp(), "Quit Halvicorder SSLVPN");
    wxMenuItem *about = bar->FindItem(wxID_ABOUT);
    ASSERT_TRUE(about);
    EXPECT_EQ(about->GetItemLabel(), "&About...\tF1");
    EXPECT_EQ(about->GetHelp(), "About Halvicorder SSLVPN");

    // The form's panel is found as the parent of the connection choice.
    wxWindow *panel = A::Choice(*frame)->GetParent();
    EXPECT_EQ(panel->GetName(), "panel");
    // A frame's only child fills its client area.
    EXPECT_EQ(panel->GetRect(), wxRect(frame->GetClientSize()));
    // The port field and the buttons keep their places; a width the toolkit's
    // padding leaves too small for what they show is widened.
    const int port_width = A::Port(*frame)->GetSize().x;
    // The port field's width depends on the theme's padding, so only a range is checked. The
    // measured width is then fed into the spec below.
    EXPECT_GE(port_width, 50);
    EXPECT_LE(port_width, 70);
    // Creation order matters: the walk matches specs to controls by position. The fixed ids are 3
    // for the choice, 2 for "...", 1 for Settings and 0 for Connect. Connect at (258, 230) is also
    // where the end-to-end test clicks, 40 right and 15 down into it.
    hvc_test::ExpectControls(panel, {
        {CLASSINFO(wxStaticText), "Connection:", wxID_ANY, 40, 20, 100, -1},
        {CLASSINFO(wxChoice), nullptr, 3, 140, 20, 250, -1},
        {CLASSINFO(wxStaticText), "Server:", wxID_ANY, 40, 65, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 65, 180, -1},
        {CLASSINFO(wxStaticText), ":", wxID_ANY, 320, 65, 20, -1},
        {CLASSINFO(wxTextCtrl), "10443", wxID_ANY, 340, 65, port_width, -1},
        {CLASSINFO(wxStaticText), "User:", wxID_ANY, 40, 95, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 95, 250, -1},
        {CLASSINFO(wxStaticText), "Password:", wxID_ANY, 40, 125, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 125, 250, -1},
        {CLASSINFO(wxStaticText), "Certificate:", wxID_ANY, 40, 155, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 155, 200, -1},
        {CLASSINFO(wxButton), "...", 2, 340, 155, 50, 30},
        {CLASSINFO(wxStaticText), "Password:", wxID_ANY, 40, 185, 100, -1},
        {CLASSINFO(wxTextCtrl), "", wxID_ANY, 140, 185, 250, -1},
        {CLASSINFO(wxButton), "Settings...", 1, 86, 230, -1, -1},
        {CLASSINFO(wxButton), "Connect", 0, 258, 230, -1, -1},
    });
    hvc_test::ExpectNoOverlapOrClipping(panel);
    EXPECT_TRUE(A::Password(*frame)->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(frame->GetDefaultItem(), A::Connect(*frame));
    EXPECT_GE(A::Port(*frame)->GetSizeFromTextSize(A::Port(*frame)->GetTextExtent("65535").x).x, 0);
    for (wxButton *b : Descendants<wxButton>(panel))
        EXPECT_EQ(b->GetName(), "button");
    for (wxTextCtrl *t : Descendants<wxTextCtrl>(panel))
        EXPECT_EQ(t->GetName(), "text");

    // The fields are only filled for the screenshot. ChangeValue sends no events, so nothing else
    // reacts.
    A::Server(*frame)->ChangeValue("vpn.example.com");
    A::User(*frame)->ChangeValue("alice");
    A::Password(*frame)->ChangeValue("secret");
    hvc_test::SaveScreenshot(frame, "main_window");
}

// With no store file, Open makes a default profile and writes the file at once.
TEST_F(MainWindow, MissingStoreBecomesTheDefaultProfile)
{
    Open();
    EXPECT_EQ(A::Choice(*frame)->GetCount(), 1u);
    EXPECT_EQ(A::Choice(*frame)->GetStringSelection(), "default");
    EXPECT_EQ(A::Port(*frame)->GetValue(), "10443");
    // rfind(x, 0) can only match at position 0, so this checks that the text starts with the
    // version line.
    const std::string text = read_file(StorePath());
    EXPECT_EQ(text.rfind("version=2\n", 0), 0u) << text;
    EXPECT_NE(text.find("current=default\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(StorePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "never writable or readable by others";
    EXPECT_EQ(LockPath(), home + "/.halvicordersslvpn.lock");
    EXPECT_TRUE(fs::exists(LockPath()));
}

TEST_F(MainWindow, ProfilesFillTheChoiceAndTheChoiceTheForm)
{
    // The store names no current profile, and the second profile has no port. That second profile
    // should show the window's default port.
    WriteStore("version=2\nproxyserver=\nproxyport=\nproxyuser=\nproxypasswdenc=\ncurrent=\nkeepalive=0\n"
               "autostart=0\nprofile=office\nserver=gw.office\nport=8443\nuser=alice\n"
               "profile=home\nserver=gw.home\nuser=bob\npath=/tmp/bob.p12\n");
    Open();
    wxChoice *choice = A::Choice(*frame);
    ASSERT_EQ(choice->GetCount(), 2u);
    // "home" is second in the file but first in the choice.
    EXPECT_EQ(choice->GetString(0), "home") << "newest first";
    EXPECT_EQ(choice->GetString(1), "office");
    EXPECT_EQ(choice->GetSelection(), wxNOT_FOUND) << "no current profile";
    EXPECT_EQ(A::Server(*frame)->GetValue(), "");

    choice->SetSelection(1);
    // SetSelection alone sends no event, so the test sends the choice event itself. The frame then
    // fills the form from the selection and makes that profile current in memory.
    wxCommandEvent pick(wxEVT_CHOICE, HvcsslvpnFrame::ID_CONNECTION_CHOICE);
    pick.SetEventObject(choice);
    frame->ProcessWindowEvent(pick);
    EXPECT_STREQ(profile_store_get_current(frame->Store()), "office");
    EXPECT_EQ(A::Server(*frame)->GetValue(), "gw.office");
    EXPECT_EQ(A::Port(*frame)->GetValue(), "8443");
    EXPECT_EQ(A::User(*frame)->GetValue(), "alice");

    choice->SetSelection(0);
    // The same event goes again. Only the choice's selection differs, so the form must come from
    // the selection.
    frame->ProcessWindowEvent(pick);
    EXPECT_EQ(A::Server(*frame)->GetValue(), "gw.home");
    EXPECT_EQ(A::Port(*frame)->GetValue(), "10443") << "a profile without a port";
    EXPECT_EQ(A::Certificate(*frame)->GetValue(), "/tmp/bob.p12");

    // The choice changes the store in memory; the file follows at quit.
    EXPECT_NE(read_file(StorePath()).find("current=\n"), std::string::npos);
    // After quitting, the file must hold the current profile chosen here, and the lock file must
    // be gone.
    frame->QuitSteps();
    EXPECT_NE(read_file(StorePath()).find("current=home\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(LockPath())) << "the lock goes last";
}

// Where the lock used to be, a fixed name in /tmp, another user's file or
// another user's lock held on one keeps nobody's window from starting: the
// lock is in a folder of the user's own, where the other user can put
// nothing.
TEST_F(MainWindow, AnotherUsersLockCannotKeepTheWindowFromStarting)
{
    // The program's private /tmp makes this name local to the test. Another user's file or lock
    // there is played without touching the machine's real /tmp.
    const char *shared = "/tmp/halvicordersslvpn.lock"; // in this process's private /tmp
    struct Case {
        const char *name;
        mode_t mode;
        bool held;
    };
    // The first case is a plain file another user owns. The second is a file anyone may write,
    // with another user's exclusive flock held on it.
    for (const Case &c : {Case{"another user's file", 0644, false}, Case{"another user's held lock", 0666, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(shared);
        // `ready` carries one byte from the child: whether it could create a file at the lock's
        // path in the test's home. `done` tells the child to let go.
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        const std::string in_home = LockPath();
        // The child uses only system calls and ends with _exit. No toolkit or test code runs in
        // it, and no exit handlers of the parent run twice.
        const pid_t other = fork();
        if (other == 0) {
            // The group must change first. Once the uid is no longer root, setgid is refused.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            // With no umask, the file gets exactly 0644 or 0666 as the case says.
            umask(0);
            const int fd = open(shared, O_RDWR | O_CREAT | O_CLOEXEC, c.mode);
            if (fd < 0 || (c.held && flock(fd, LOCK_EX | LOCK_NB) != 0))
                _exit(2);
            // Reports 'y' or 'n' for whether a file can be put where this test's lock goes. The
            // home is made by mkdtemp, mode 0700 and owned by the test, so 'n' is expected.
            char put = open(in_home.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666) >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &put, 1);
            // Holds its file and lock while the window starts, for a while.
            pollfd wait_done{done[0], POLLIN, 0};
            // The file and lock are held for up to 20 s, until the parent writes to `done`.
            poll(&wait_done, 1, 20000);
            _exit(0);
        }
        char put = 0;
        // Blocks until the child has made its file and taken its lock, so the window starts while
        // both are in place.
        ASSERT_EQ(read(ready[0], &put, 1), 1);
        EXPECT_EQ(put, 'n') << "the other user cannot put a file where the lock goes";
        Open();
        // Any box at all means the window could not start cleanly.
        for (const auto &box : boxes.Boxes())
            ADD_FAILURE() << box.caption << ": " << box.message;
        struct stat st {};
        // lstat reports a symlink as itself, so a link at the lock's path fails the owner check,
        // even one pointing at a file the test owns.
        ASSERT_EQ(lstat(LockPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        Close();
        (void)!write(done[1], "x", 1);
        int status = -1;
        waitpid(other, &status, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]})
            close(fd);
    }
}

TEST_F(MainWindow, AStoreThatCannotBeWrittenIsReported)
{
    // A directory at the store's path makes the save fail while the start-up load still goes on.
    fs::create_directories(StorePath()); // a directory where the file belongs
    Open();
    ASSERT_FALSE(boxes.Boxes().empty());
    // The caption and message prefix are compared as the window writes them; the rest of the
    // message is not compared.
    EXPECT_EQ(boxes.Boxes()[0].caption, "Warnning");
    EXPECT_EQ(boxes.Boxes()[0].message.utf8_string().rfind("Unable save profile to :'" + StorePath() + "'\n", 0), 0u)
        << boxes.Boxes()[0].message;
}

// Each row gives the form, the store's proxy settings, the one box expected, and the host, port
// and realm worked out before the refusal. An empty host marks a refusal that comes before the
// address is taken apart, so those three are not compared.
TEST_F(MainWindow, ConnectChecksTheFormBeforeAnySession)
{
    Open();
    struct Case {
        const char *server, *port, *user, *certificate, *proxy, *proxy_port;
        const char *caption, *message;
        const char *host;
        long port_used;
        const char *realm;
    } cases[] = {
        {"http://gw.invalid", "10443", "u", "", "", "", "Invalid VPN server address",
         "Invalid VPN server address: 'http://gw.invalid'", "", 0, ""},
        {"", "10443", "u", "", "", "", "Invalid VPN server address", "Invalid VPN server address: ''", "", 0, ""},
        {"gw.invalid:8443", "10443", "", "", "", "", "Invalid user name or certificate",
         "Please enter a valid user name or certificate", "gw.invalid", 8443, ""},
        {"https://gw.invalid/sales", "abc", "u", "", "proxy.invalid", "port", "Invalid Port",
         "Invalid proxy port: 'port'", "gw.invalid", 443, "sales"},
        {"gw.invalid", "99999", "u", "", "", "", "Invalid Port", "Invalid VPN server port: '99999'", "gw.invalid",
         99999, ""},
        {"gw.invalid", "443", "u", "", "proxy.invalid", "70000", "Invalid Port", "Invalid proxy port: '70000'",
         "gw.invalid", 443, ""},
        // Past the checks: the engine cannot resolve the gateway here.
        {"HTTPS://gw.invalid:4433/corp", "10443", "", "/tmp/cert.p12", "", "junk", "Error",
         "Start SSLVPN error: Can not resolve Pellarock address", "gw.invalid", 4433, "corp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        profile_store_set_proxyserver(frame->Store(), c.proxy);
        profile_store_set_proxyport(frame->Store(), c.proxy_port);
        Fill(c.server, c.port, c.user, c.certificate);
        // Drops the boxes of earlier rows, so exactly one new box can be asserted.
        boxes.Take();
        PressConnect();
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].caption, c.caption);
        EXPECT_EQ(boxes.Boxes()[0].message, c.message);
        EXPECT_EQ(boxes.Boxes()[0].parent, frame);
        EXPECT_EQ(frame->Session(), nullptr);
        // c.host[0] is the empty-string test on the row's host.
        if (c.host[0]) {
            EXPECT_EQ(A::Host(*frame), c.host);
            EXPECT_EQ(A::GatewayPort(*frame), c.port_used);
            EXPECT_EQ(A::Realm(*frame), c.realm);
        }
    }
    // Gives a deferred show time to happen before checking that the status window stayed hidden.
    Pump(100);
    EXPECT_FALSE(frame->StatusDialog()->IsShown()) << "no status window after a refused connect";
}

TEST_F(MainWindow, AutomaticConnectOnlyWhenTheFirstLookFindsAServer)
{
    // The first look at the form finds no server. Typing one in afterwards must not start a
    // connection.
    WriteStore("version=2\ncurrent=default\nkeepalive=0\nautostart=1\nprofile=default\nserver=\nuser=u\n");
    Open();
    Pump(300);
    A::Server(*frame)->ChangeValue("gw.invalid");
    Pump(300);
    EXPECT_TRUE(boxes.Take().empty()) << "no connect once the first look found no server";
    Close();

    // With a server in the store, exactly one attempt is made. Here it fails on the name lookup,
    // so the message box shows that it happened.
    WriteStore("version=2\ncurrent=default\nkeepalive=0\nautostart=1\nprofile=default\nserver=gw.invalid\nuser=u\n");
    Open();
    Pump(500);
    EXPECT_EQ(boxes.Take(), std::vector<std::string>{"Start SSLVPN error: Can not resolve Pellarock address"})
        << "one automatic attempt";
}

// ---- the poll against the engine's side played by the test ----

TEST_F(MainWindow, StatusStatisticsNoticesAndTheStopButton)
{
    Open();
    FakeEngine engine;
    ASSERT_TRUE(engine.session);
    // From here on the frame's poll reads the fake engine's units and its shared counters.
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    auto *dialog = frame->StatusDialog();
    const int result = RunWithStatusWindow({
        WaitFor("shown", [&] { return dialog->IsShownOnScreen(); }),
        Expect("engine reports",
               [&] {
                   // "0Cancel" is the button state. The checks below show that a leading 0 leaves
                   // Connect disabled, while the notice should come up as a box.
                   engine.Text(SSLVPN_MSG_STATUS, "Connecting...");
                   engine.Text(SSLVPN_MSG_BUTTON, "0Cancel");
                   engine.Text(SSLVPN_MSG_NOTICE, "Can not connect to Pellarock.");
                   // The counters are written straight into the shared block the poll reads.
                   // 1048576 bytes is 1024 × 1024 and is shown as "1.000 M", while 1023, under
                   // 1024, is shown as the plain number.
                   engine.session->shared->bytes_received = 1048576;
                   engine.session->shared->bytes_sent = 1023;
               }),
        WaitFor("status shown", [&] { return Label(ValueBeside(dialog, "Status:")) == "Connecting..."; }),
        WaitFor("notice shown", [&] { return !boxes.Boxes().empty(); }),
        WaitFor("counts shown", [&] { return Label(ValueBeside(dialog, "Bytes received:")) == "1.000 M"; }),
        Expect("values",
               [&] {
                   EXPECT_EQ(Label(ValueBeside(dialog, "Bytes sent:")), "1023");
                   EXPECT_EQ(Label(ValueBeside(dialog, "Duration:")), "---");
                   EXPECT_EQ(Label(ValueBeside(dialog, "Connection:")), "default");
                   EXPECT_FALSE(A::Connect(*frame)->IsEnabled()) << "0Cancel";
                   EXPECT_EQ(boxes.Boxes()[0].caption, "Notice");
                   EXPECT_EQ(boxes.Boxes()[0].message, "Can not connect to Pellarock.");
                   hvc_test::SaveScreenshot(dialog, "status_window_connecting");
               }),
        PressStop(frame),
    });
    // Stop ends the modal status window with wxID_OK. It also drops the session, and Connect
    // becomes enabled again.
    EXPECT_EQ(result, wxID_OK);
    EXPECT_EQ(frame->Session(), nullptr);
    EXPECT_TRUE(A::Connect(*frame)->IsEnabled()) << "Connect comes back when the session ends";
    Pump(100);
    // The commands come in this order: connect, sent when the session was attached, then
    // disconnect and exit from Stop.
    EXPECT_EQ(engine.Commands(), (std::vector<int>{SSLVPN_CMD_CONNECT, SSLVPN_CMD_DISCONNECT, SSLVPN_CMD_EXIT}));
}

TEST_F(MainWindow, IdleEngineWhileWatchedClosesTheStatusWindow)
{
    Open();
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    // No Stop step is given. An idle button ("1Connect") while the window is watched must end the
    // session and the dialog on its own, or the script fails.
    const int result = RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("login fails", [&] {
            engine.Text(SSLVPN_MSG_STATUS, "Set up tunnel failed");
            engine.Text(SSLVPN_MSG_BUTTON, "1Connect");
        }),
    });
    EXPECT_EQ(result, wxID_OK);
    EXPECT_EQ(frame->Session(), nullptr);
    Pump(100);
    EXPECT_EQ(engine.Commands(), (std::vector<int>{SSLVPN_CMD_CONNECT, SSLVPN_CMD_DISCONNECT, SSLVPN_CMD_EXIT}));
}

TEST_F(MainWindow, KeepAliveArmsClockDropsNoticesAndReconnectsOnADrop)
{
    Open();
    profile_store_set_keepalive(frame->Store(), 1);
    // A name the resolver refuses itself (a label longer than 63
    // characters): no name server's answer, or its absence, decides it.
    const std::string no_address = std::string(64, 'g') + ".invalid";
    Fill(no_address.c_str(), "10443", "u");
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    auto *dialog = frame->StatusDialog();
    // The script checks that, while keep-alive is armed, a notice and the idle button are dropped.
    // A DOWN then makes a new session from the form. The lookup fails, the box says so, and the
    // window stays without a session.
    RunWithStatusWindow({
        WaitFor("shown", [&] { return dialog->IsShownOnScreen(); }),
        Expect("tunnel up", [&] { engine.Text(SSLVPN_MSG_STATUS, "Tunnel running"); }),
        WaitFor("armed", [&] { return frame->Poll().Armed() == 1; }),
        WaitFor("clock runs", [&] { return Label(ValueBeside(dialog, "Duration:")).rfind("00:00:0", 0) == 0; }),
        Expect("a notice while armed and the idle button", [&] {
            engine.Text(SSLVPN_MSG_NOTICE, "SSL connect failed");
            engine.Text(SSLVPN_MSG_BUTTON, "1Connect");
        }),
        Wait(500),
        Expect("nothing shown, still connected", [&] {
            EXPECT_TRUE(boxes.Boxes().empty());
            EXPECT_EQ(frame->Session(), engine.session);
            engine.Down(SSLVPN_DOWN_TLS_FAILED);
        }),
        // The reconnection makes a new session from the form: the gateway's
        // name has no address, which is said, and the window stays.
        WaitFor("reconnection tried", [&] { return !boxes.Boxes().empty(); }),
        Expect("window stays without a session", [&] {
            EXPECT_EQ(boxes.Take(), std::vector<std::string>{"Start SSLVPN error: Can not resolve Pellarock address"});
            EXPECT_EQ(frame->Session(), nullptr);
            // The failed reconnection leaves keep-alive unarmed and Connect enabled, so the user
            // can try again from the still-open window.
            EXPECT_EQ(frame->Poll().Armed(), 0);
            EXPECT_TRUE(dialog->IsShown());
            EXPECT_TRUE(A::Connect(*frame)->IsEnabled());
        }),
        PressStop(frame),
    });
    // Only the first session ever got commands. The failed reconnection never reached an engine.
    EXPECT_EQ(engine.Commands(), (std::vector<int>{SSLVPN_CMD_CONNECT, SSLVPN_CMD_DISCONNECT, SSLVPN_CMD_EXIT}));
}

// Down code 2 (the connect failed; also routes that could not be set while
// the tunnel ran) ends keep-alive: the window stops instead of reconnecting.
TEST_F(MainWindow, KeepAliveEndsOnDownCode2)
{
    Open();
    profile_store_set_keepalive(frame->Store(), 1);
    Fill("gw.invalid", "10443", "u");
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    const int result = RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("tunnel up", [&] { engine.Text(SSLVPN_MSG_STATUS, "Tunnel running"); }),
        WaitFor("armed", [&] { return frame->Poll().Armed() == 1; }),
        Expect("start failed", [&] { engine.Down(SSLVPN_DOWN_START_FAILED); }),
    });
    // No Stop step: the DOWN alone must close the status window.
    EXPECT_EQ(result, wxID_OK) << "the poll closed the status window";
    EXPECT_EQ(frame->Session(), nullptr);
    EXPECT_EQ(frame->Poll().Armed(), 0);
    EXPECT_FALSE(frame->Poll().ReconnectPending());
    // Waits 1.5 s to show that no reconnection starts later either.
    Pump(1500);
    EXPECT_TRUE(boxes.Boxes().empty()) << "no reconnection was tried";
    EXPECT_EQ(frame->Session(), nullptr);
}

TEST_F(MainWindow, DownCodeWithoutKeepAliveStops)
{
    Open();
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    // Without keep-alive, a DOWN right after the tunnel came up closes the window and drops the
    // session.
    const int result = RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("tunnel up, then down", [&] {
            engine.Text(SSLVPN_MSG_STATUS, "Tunnel running");
            engine.Down(SSLVPN_DOWN_TLS_FAILED);
        }),
    });
    EXPECT_EQ(result, wxID_OK);
    EXPECT_EQ(frame->Session(), nullptr);
    EXPECT_EQ(frame->Poll().Armed(), 0);
}

TEST_F(MainWindow, CertificateAcceptanceHoldsForThatCertificateOnly)
{
    Open();
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    // The same fields, different keys: only the fingerprint tells them apart.
    const char *first = "Certificate:Subject: CN=gw$Serial: 01$    SHA-256 Fingerprint: AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB";
    const char *second = "Certificate:Subject: CN=gw$Serial: 01$    SHA-256 Fingerprint: CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD";
    // Continue answers "1". The same certificate is then answered "1" again without a dialog, and
    // a new fingerprint brings the dialog back, where Cancel answers "0".
    RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("question", [&] { engine.Text(SSLVPN_MSG_PROMPT, first); }),
        WaitFor("warning shown", [] { return FindShown<HvcsslvpnCertWarningDialog>() != nullptr; }),
        Expect("details", [] {
            auto *d = FindShown<HvcsslvpnCertWarningDialog>();
            auto texts = Descendants<wxTextCtrl>(d);
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0]->GetValue(), "Subject: CN=gw\nSerial: 01\n    SHA-256 Fingerprint: AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB");
            hvc_test::SaveScreenshot(d, "certificate_warning_from_poll");
            Click(d->FindWindow(HvcsslvpnCertWarningDialog::ID_CONTINUE));
        }),
        WaitForAnswer(engine, "1"),
        Expect("same certificate again", [&] { engine.Text(SSLVPN_MSG_PROMPT, first); }),
        WaitForAnswer(engine, "1"),
        Expect("without asking", [] { EXPECT_EQ(FindShown<HvcsslvpnCertWarningDialog>(), nullptr); }),
        Expect("another certificate", [&] { engine.Text(SSLVPN_MSG_PROMPT, second); }),
        WaitFor("asked again", [] { return FindShown<HvcsslvpnCertWarningDialog>() != nullptr; }),
        Expect("refuse", [] {
            Click(FindShown<HvcsslvpnCertWarningDialog>()->FindWindow(HvcsslvpnCertWarningDialog::ID_CANCEL_BUTTON));
        }),
        WaitForAnswer(engine, "0"),
        PressStop(frame),
    });
    // The profile's flag is set once a certificate has been accepted; it does not cover the other
    // certificate.
    EXPECT_EQ(profile_get_nocertwarning(frame->Store(), "default"), 1);
}

TEST_F(MainWindow, NewPasswordIsStoredOnlyAfterTheLoginSucceeds)
{
    Open();
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    // A "ChangePassword:" prompt opens the change dialog. The new password goes out as the answer.
    // The store, in memory and in the file, takes it only after the engine reports "Login
    // succeed".
    RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("question", [&] { engine.Text(SSLVPN_MSG_PROMPT, "ChangePassword:Your password expired$Choose"); }),
        WaitFor("dialog", [] { return FindShown<HvcsslvpnChangePasswordDialog>() != nullptr; }),
        Expect("type twice", [] {
            auto *d = FindShown<HvcsslvpnChangePasswordDialog>();
            TypeInto(static_cast<wxTextCtrl *>(d->FindWindow(HvcsslvpnChangePasswordDialog::ID_NEW_PASSWORD)),
                     "n3w-Secret");
            TypeInto(static_cast<wxTextCtrl *>(d->FindWindow(HvcsslvpnChangePasswordDialog::ID_CONFIRM_PASSWORD)),
                     "n3w-Secret");
        }),
        WaitFor("OK enabled", [] {
            return FindShown<HvcsslvpnChangePasswordDialog>()->FindWindow(HvcsslvpnChangePasswordDialog::ID_OK_BUTTON)
                ->IsEnabled();
        }),
        Expect("OK", [] {
            Click(FindShown<HvcsslvpnChangePasswordDialog>()->FindWindow(HvcsslvpnChangePasswordDialog::ID_OK_BUTTON));
        }),
        WaitForAnswer(engine, "n3w-Secret"),
        Expect("not stored before the login succeeds", [&] {
            StoreFile file(StorePath());
            EXPECT_STREQ(profile_get_passwordenc(file.store, "default"), "");
            EXPECT_STREQ(profile_get_passwordenc(frame->Store(), "default"), "");
            engine.Text(SSLVPN_MSG_STATUS, "Login succeed");
        }),
        WaitFor("stored", [&] {
            StoreFile file(StorePath());
            // Read through the store, the password comes back as typed. The check after the script
            // shows that the file holds it only in encrypted form.
            const char *p = profile_get_passwordenc(file.store, "default");
            return p && std::string(p) == "n3w-Secret";
        }),
        PressStop(frame),
    });
    EXPECT_EQ(read_file(StorePath()).find("n3w-Secret"), std::string::npos) << "encrypted in the file";
}

TEST_F(MainWindow, CancelledPasswordChangeEndsTheAttempt)
{
    Open();
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    // Cancel in the change dialog must end the session and close the status window, with no Stop
    // step and no answer sent.
    const int result = RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("question", [&] { engine.Text(SSLVPN_MSG_PROMPT, "ChangePassword:Your password expired"); }),
        WaitFor("dialog", [] { return FindShown<HvcsslvpnChangePasswordDialog>() != nullptr; }),
        Expect("Cancel", [] {
            Click(FindShown<HvcsslvpnChangePasswordDialog>()->FindWindow(
                HvcsslvpnChangePasswordDialog::ID_CANCEL_BUTTON));
        }),
    });
    EXPECT_EQ(result, wxID_OK) << "the poll closed the status window";
    EXPECT_EQ(frame->Session(), nullptr);
    EXPECT_FALSE(engine.Answer().has_value()) << "no password goes out";
}

TEST_F(MainWindow, TextQuestionIsCutWrappedAndAnswered)
{
    Open();
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    // 30 words of "abcde" joined by spaces make 179 characters.
    std::string question;
    for (int i = 0; i < 30; ++i)
        question += (i ? " " : "") + std::string("abcde");
    RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("question", [&] { engine.Text(SSLVPN_MSG_PROMPT, question.c_str()); }),
        WaitFor("entry", [] { return FindShown<wxTextEntryDialog>() != nullptr; }),
        Expect("the question as shown", [&] {
            auto *d = FindShown<wxTextEntryDialog>();
            EXPECT_EQ(d->GetTitle(), "Notice");
            std::string shown;
            for (wxStaticText *t : Descendants<wxStaticText>(d))
                shown += (shown.empty() ? "" : "\n") + t->GetLabel().utf8_string();
            // The shown question is cut to its first 127 characters and wrapped at the spaces at
            // 35, 71 and 107. That gives lines of 35, 35, 35 and 19 characters, each its own
            // static text, joined here with '\n'.
            std::string want = question.substr(0, 127);
            for (size_t i : {35u, 71u, 107u})
                want[i] = '\n';
            EXPECT_EQ(shown, want);
            auto texts = Descendants<wxTextCtrl>(d);
            ASSERT_EQ(texts.size(), 1u);
            // The answer is typed into a password-style field. OK sends it, and Cancel on the next
            // question ends the connection.
            EXPECT_TRUE(texts[0]->HasFlag(wxTE_PASSWORD));
            TypeInto(texts[0], "424242");
        }),
        Expect("OK", [] { Click(FindShown<wxTextEntryDialog>()->FindWindow(wxID_OK)); }),
        WaitForAnswer(engine, "424242"),
        Expect("another question", [&] { engine.Text(SSLVPN_MSG_PROMPT, "Token code:"); }),
        WaitFor("entry", [] { return FindShown<wxTextEntryDialog>() != nullptr; }),
        Expect("Cancel", [] { Click(FindShown<wxTextEntryDialog>()->FindWindow(wxID_CANCEL)); }),
    });
    EXPECT_EQ(frame->Session(), nullptr) << "a cancelled question ends the connection";
}

TEST_F(MainWindow, GatewayOptionsReachTheStoreOnTheWindowsThread)
{
    // The file starts with a stored password, so the test can show whether config messages keep it
    // or clear it.
    MakeStore([](profile_store *s) { profile_set_passwordenc(s, "default", "kept"); });
    Open();
    ASSERT_STREQ(profile_get_passwordenc(frame->Store(), "default"), "kept");
    FakeEngine engine;
    ASSERT_TRUE(A::SetSession(*frame, engine.session));
    RunWithStatusWindow({
        WaitFor("shown", [&] { return frame->StatusDialog()->IsShownOnScreen(); }),
        Expect("options not sent, then keep-alive alone", [&] {
            // A value of -1 means the gateway did not send that option, and nothing changes. The
            // second message sets only keep-alive.
            engine.Text(SSLVPN_MSG_CONFIG, "save-password:-1,keep-alive:-1,auto-connect:-1");
            engine.Text(SSLVPN_MSG_CONFIG, "keep-alive:1");
        }),
        WaitFor("applied", [&] { return profile_store_get_keepalive(frame->Store()) == 1; }),
        Expect("password kept, file written", [&] {
            EXPECT_STREQ(profile_get_passwordenc(frame->Store(), "default"), "kept");
            StoreFile file(StorePath());
            EXPECT_EQ(profile_store_get_keepalive(file.store), 1);
            EXPECT_STREQ(profile_get_passwordenc(file.store, "default"), "kept");
            // save-password:0 must clear the stored password in memory and in the file.
            // keep-alive:0 must leave keep-alive on, because the gateway never switches it off.
            // auto-connect is sent but not checked.
            engine.Text(SSLVPN_MSG_CONFIG, "save-password:0,keep-alive:0,auto-connect:1");
        }),
        WaitFor("password gone", [&] { return *profile_get_passwordenc(frame->Store(), "default") == '\0'; }),
        Expect("in the file too; keep-alive never switched off by the gateway", [&] {
            EXPECT_EQ(profile_store_get_keepalive(frame->Store()), 1);
            StoreFile file(StorePath());
            const char *p = profile_get_passwordenc(file.store, "default");
            EXPECT_TRUE(!p || !*p);
        }),
        PressStop(frame),
    });
}

} // namespace
