// The real halvicordersslvpn on an X server with a window manager, driven
// by simulated input: its start-up checks, the single-instance lock, the
// ways it ends, and whole connections against the test gateway in network
// namespaces, with the engine's helpers doing the real work on routes and
// name servers. Needs root (namespaces, a private /tmp per program).
#include "desktop.h"
#include "engine/vpn_bed.h"
#include "profile.h"
#include "support/test_gateway.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

using hvc_gui_test::Child;
using hvc_gui_test::Desktop;
using hvc_gui_test::Installation;
using hvc_test::read_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where the main window's controls are, in its client area: the menu bar
// comes first, then the form's panel.
struct MainWindow {
    const Desktop &desktop;
    unsigned long window;
    int menu_bar() const { return desktop.geometry(window).height - 335; }
    void fill(int x, int y, const std::string &text) const { desktop.fill(window, x, y + menu_bar(), text); }
    void click(int x, int y) const { desktop.click(window, x, y + menu_bar()); }
    void connect() const { click(258 + 40, 230 + 15); }
};

std::string store_password(const std::string &path)
{
    profile_store *store = profile_store_load(path.c_str());
    const char *p = store ? profile_get_passwordenc(store, "default") : nullptr;
    std::string out = p ? p : "(none)";
    profile_store_free(store);
    return out;
}

class GuiStartup : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: a private /tmp for the program's fixed lock path";
        ASSERT_TRUE(desktop.ok()) << desktop.why();
    }

    // Answers the message box of that title with its default button.
    void Dismiss(const char *title, const char *screenshot = nullptr)
    {
        const unsigned long box = desktop.wait_window(title);
        ASSERT_NE(box, 0u) << read_file(inst.log());
        if (screenshot)
            desktop.screenshot(box, screenshot);
        desktop.activate(box);
        desktop.key("Return");
    }

    Desktop desktop;
    Installation inst{"startup"};
};

TEST_F(GuiStartup, MissingHelperIsReportedAndEndsTheProgram)
{
    fs::remove(inst.helper() + "/subproc");
    Child program = inst.start(desktop);
    ASSERT_NO_FATAL_FAILURE(Dismiss("Failed", "e2e_missing_helper"));
    EXPECT_EQ(program.wait_exit(10s), 255);
    EXPECT_FALSE(fs::exists(inst.store())) << "ended before the main window";
}

TEST_F(GuiStartup, FirstRunProgramAsRootRunsAtOnceAndMustSetTheBit)
{
    const std::string subproc = inst.helper() + "/subproc";
    const std::string marker = inst.dir() + "/setuplaunch.ran";
    for (bool sets_bit : {true, false}) {
        SCOPED_TRACE(sets_bit ? "sets the bit" : "does not set the bit");
        chmod(subproc.c_str(), 0755);
        fs::remove(marker);
        std::ofstream(inst.helper() + "/setuplaunch")
            << "#!/bin/sh\necho \"$#:$1\" > " << marker << "\n"
            << (sets_bit ? "chmod u+s " + subproc + "\n" : "") << "exit 0\n";
        chmod((inst.helper() + "/setuplaunch").c_str(), 0755);

        Child program = inst.start(desktop);
        if (sets_bit) {
            const unsigned long main = desktop.wait_window("Halvicorder SSLVPN");
            ASSERT_NE(main, 0u) << read_file(inst.log());
            EXPECT_TRUE(desktop.windows("^First Run$").empty()) << "root is not asked";
            program.signal_it(SIGTERM);
            EXPECT_EQ(program.wait_exit(10s), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(Dismiss("Failed"));
            EXPECT_EQ(program.wait_exit(10s), 255);
        }
        EXPECT_EQ(read_file(marker), "1:1\n");
    }
}

TEST_F(GuiStartup, SecondInstanceIsRefusedAndLeavesTheStoreAlone)
{
    Child first = inst.start(desktop);
    const unsigned long main = desktop.wait_window("Halvicorder SSLVPN");
    ASSERT_NE(main, 0u) << read_file(inst.log());
    const std::string store_before = read_file(inst.store());
    ASSERT_NE(store_before.find("version=2\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(inst.store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Child second = inst.start(desktop, "", {}, first.pid());
    ASSERT_NO_FATAL_FAILURE(Dismiss("Notice", "e2e_second_instance"));
    EXPECT_EQ(second.wait_exit(10s), 255);
    // Every write encrypts the passwords with a fresh salt: a rewrite shows.
    EXPECT_EQ(read_file(inst.store()), store_before) << "the second instance must not write the store";
    EXPECT_TRUE(first.running());

    first.signal_it(SIGINT);
    EXPECT_EQ(first.wait_exit(10s), 0);
    EXPECT_NE(read_file(inst.store()), store_before) << "saved at the end";
}

TEST_F(GuiStartup, AboutBoxCloseBoxAndExitMenu)
{
    {
        Child program = inst.start(desktop);
        const unsigned long main = desktop.wait_window("Halvicorder SSLVPN");
        ASSERT_NE(main, 0u) << read_file(inst.log());
        desktop.activate(main);
        desktop.key("F1");
        const unsigned long about = desktop.wait_window("About Halvicorder SSLVPN");
        ASSERT_NE(about, 0u);
        desktop.screenshot(about, "e2e_about");
        desktop.activate(about);
        desktop.key("Escape");
        EXPECT_TRUE(desktop.wait_gone(about, 5s));
        const std::string before = read_file(inst.store());
        desktop.activate(main);
        desktop.key("alt+F4"); // the window manager's close
        EXPECT_EQ(program.wait_exit(10s), 0);
        EXPECT_NE(read_file(inst.store()), before) << "saved on close";
    }
    {
        Child program = inst.start(desktop);
        const unsigned long main = desktop.wait_window("Halvicorder SSLVPN");
        ASSERT_NE(main, 0u);
        // The window cannot be resized.
        const auto before = desktop.geometry(main);
        desktop.run({"xdotool", "windowsize", std::to_string(main), "700", "600"});
        std::this_thread::sleep_for(300ms);
        const auto after = desktop.geometry(main);
        EXPECT_EQ(after.width, before.width);
        EXPECT_EQ(after.height, before.height);
        EXPECT_EQ(before.width, 430);
        desktop.activate(main);
        desktop.key("alt+x");
        EXPECT_EQ(program.wait_exit(10s), 0);
    }
}

// ---- whole connections ----

class GuiEndToEnd : public testing::Test {
protected:
    void Start(hvc_test::vpn_bed &bed, bool trust_gateway)
    {
        desktop = std::make_unique<Desktop>(bed.ns().client());
        ASSERT_TRUE(desktop->ok()) << desktop->why();
        if (trust_gateway)
            fs::create_directory_symlink(hvc::test::TestGateway::trust_dir(), inst.home() + "/.hvcsslvpn_trustca");
        program = inst.start(*desktop, bed.ns().client(),
                             {"LD_PRELOAD=" HVC_BIN_DIR "/libhvc_ldisc_shim.so"});
        const unsigned long w = desktop->wait_window("Halvicorder SSLVPN");
        ASSERT_NE(w, 0u) << read_file(inst.log());
        main = std::make_unique<MainWindow>(MainWindow{*desktop, w});
    }

    void FillForm(hvc_test::vpn_bed &bed)
    {
        main->fill(140, 65, bed.server());
        main->fill(140, 95, "demo");
        main->fill(140, 125, "demo-pass");
    }

    Installation inst{"connect"};
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<MainWindow> main;
    Child program;
};

TEST_F(GuiEndToEnd, ConnectAnswerQuestionsWatchCountersStopAndQuit)
{
    hvc_test::vpn_bed bed("guicon", {"--scenario", "password-change"});
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    ASSERT_NO_FATAL_FAILURE(Start(bed, false));
    FillForm(bed);
    desktop->screenshot(main->window, "e2e_main_window");
    main->connect();

    const unsigned long warning = desktop->wait_window("Warning");
    ASSERT_NE(warning, 0u) << read_file(inst.log());
    desktop->screenshot(warning, "e2e_certificate_warning");
    desktop->click(warning, 320 + 30, 117 + 15); // Continue

    const unsigned long change = desktop->wait_window("Authentication Required");
    ASSERT_NE(change, 0u) << read_file(inst.log());
    // The marked message is wider than the dialog, so it scrolls in a field
    // of its own above the entries; the buttons keep their place at the
    // bottom, 40 above it, and the entries stand 81 and 51 above them.
    const int buttons = desktop->geometry(change).height - 40;
    desktop->fill(change, 170, buttons - 81, "n3w-Pass");
    desktop->fill(change, 170, buttons - 51, "n3w-Pass");
    desktop->screenshot(change, "e2e_change_password");
    desktop->click(change, 320 + 25, buttons + 15); // OK

    const unsigned long status = desktop->wait_window("Connection status");
    ASSERT_NE(status, 0u) << read_file(inst.log());
    ASSERT_TRUE(bed.tunnel_up()) << bed.ppp_address() << read_file(inst.log());
    EXPECT_TRUE(bed.gateway().wait_for_log("kind=password-change", 1s));

    // The byte counts move while traffic crosses the tunnel.
    std::this_thread::sleep_for(1500ms);
    const std::string received = desktop->pixels(status, 150, 150, 180, 20);
    auto ping = bed.ping(5);
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(desktop->pixels(status, 150, 150, 180, 20), received) << "bytes received did not change";
    desktop->screenshot(status, "e2e_status_window");

    // The new password is the profile's once the login has gone through.
    EXPECT_EQ(store_password(inst.store()), "n3w-Pass");

    desktop->click(status, 153 + 76, 225 + 15); // Stop
    EXPECT_TRUE(desktop->wait_gone(status, 10s));
    EXPECT_TRUE(bed.restored()) << bed.routes() << "---\n" << bed.resolv();
    EXPECT_TRUE(bed.gateway().wait_for_log("path /remote/logout", 10s));

    desktop->activate(main->window);
    desktop->key("alt+x");
    EXPECT_EQ(program.wait_exit(15s), 0) << read_file(inst.log());
    EXPECT_EQ(store_password(inst.store()), "n3w-Pass");
}

TEST_F(GuiEndToEnd, TokenQuestionThenTerminationWhileTheTunnelRuns)
{
    hvc_test::vpn_bed bed("guitok", {"--scenario", "token", "--token", "424242"});
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    ASSERT_NO_FATAL_FAILURE(Start(bed, true));
    FillForm(bed);
    main->connect();

    const unsigned long question = desktop->wait_window("Notice");
    ASSERT_NE(question, 0u) << read_file(inst.log());
    desktop->screenshot(question, "e2e_token_question");
    desktop->activate(question);
    desktop->type("424242");
    desktop->key("Return");

    const unsigned long status = desktop->wait_window("Connection status");
    ASSERT_NE(status, 0u);
    ASSERT_TRUE(bed.tunnel_up()) << read_file(inst.log());
    EXPECT_TRUE(bed.gateway().wait_for_log("code=424242", 5s)) << bed.gateway().log();

    program.signal_it(SIGTERM);
    EXPECT_EQ(program.wait_exit(60s), 0) << read_file(inst.log());
    // Done before the program ended, not after.
    EXPECT_EQ(bed.gateway().requests("/remote/logout").size(), 1u) << bed.gateway().log();
    EXPECT_EQ(bed.routes(), bed.routes_before());
    EXPECT_EQ(bed.resolv(), bed.resolv_before());
    struct stat st {};
    ASSERT_EQ(stat(inst.store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The Exit menu while the tunnel runs (the status window closed, the tunnel
// kept): the program logs out and restores the system before it ends.
TEST_F(GuiEndToEnd, ExitWhileTheTunnelRunsLogsOutFirst)
{
    hvc_test::vpn_bed bed("guiexit", {"--scenario", "xml-split", "--scenario", "xml-dns"});
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    ASSERT_NO_FATAL_FAILURE(Start(bed, true));
    FillForm(bed);
    main->connect();
    const unsigned long status = desktop->wait_window("Connection status");
    ASSERT_NE(status, 0u) << read_file(inst.log());
    ASSERT_TRUE(bed.tunnel_up()) << read_file(inst.log());

    desktop->activate(status);
    desktop->key("alt+F4"); // the window manager's close: only the window goes
    ASSERT_TRUE(desktop->wait_gone(status, 10s));
    ASSERT_TRUE(bed.tunnel_up(1s));
    desktop->activate(main->window);
    desktop->key("alt+x");
    EXPECT_EQ(program.wait_exit(60s), 0) << read_file(inst.log());
    EXPECT_EQ(bed.gateway().requests("/remote/logout").size(), 1u) << bed.gateway().log();
    EXPECT_EQ(bed.routes(), bed.routes_before());
    EXPECT_EQ(bed.resolv(), bed.resolv_before());
}

// Keep-alive: when the gateway drops a running tunnel the window makes the
// session again from the same form, keeps the status window open, shows no
// notice, and answers the certificate question it answered before itself.
TEST_F(GuiEndToEnd, KeepAliveReconnectsAfterTheGatewayDropsTheTunnel)
{
    hvc_test::vpn_bed bed("guika", {"--scenario", "tunnel-close", "--fault-delay-ms", "3000"});
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    {
        profile_store *store = profile_store_load((inst.home() + "/none").c_str());
        ASSERT_TRUE(store);
        profile_store_set_keepalive(store, 1);
        ASSERT_EQ(profile_store_save(store, inst.store().c_str()), PROFILE_SAVE_OK);
        profile_store_free(store);
    }
    ASSERT_NO_FATAL_FAILURE(Start(bed, false));
    FillForm(bed);
    main->connect();

    const unsigned long warning = desktop->wait_window("Warning");
    ASSERT_NE(warning, 0u) << read_file(inst.log());
    desktop->click(warning, 320 + 30, 117 + 15); // Continue
    const unsigned long status = desktop->wait_window("Connection status");
    ASSERT_NE(status, 0u);

    // Three logins: the first, and one after each drop.
    ASSERT_TRUE(hvc_gui_test::eventually([&] { return bed.gateway().requests("/remote/logincheck").size() >= 3; },
                                         60s))
        << bed.gateway().log();
    EXPECT_TRUE(desktop->windows("^Warning$").empty()) << "the accepted certificate is not asked about again";
    EXPECT_TRUE(desktop->windows("^Notice$").empty()) << "no notice while keep-alive holds the connection";
    EXPECT_EQ(desktop->windows("^Connection status$"), std::vector<unsigned long>{status});
    desktop->screenshot(status, "e2e_status_window_keepalive");

    desktop->click(status, 153 + 76, 225 + 15); // Stop
    EXPECT_TRUE(desktop->wait_gone(status, 10s));
    EXPECT_TRUE(bed.restored()) << bed.routes() << "---\n" << bed.resolv();
    desktop->activate(main->window);
    desktop->key("alt+x");
    EXPECT_EQ(program.wait_exit(15s), 0) << read_file(inst.log());
}

} // namespace
