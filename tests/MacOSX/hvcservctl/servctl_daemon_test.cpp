// The hvcservctl daemon run for real: foreground and launchd check-in
// start-up, services registering through the client interface, relays,
// alerts, descriptor passing, service start through launchctl, and the
// exit statuses.
#include "common/db/alertdb.h"
#include "common/gmsg.h"
#include "common/serv_api/serv_ctl/hvcservctl_api.h"
#include "platform/authz/authz.h"
#include "support/command.h"
#include "support/mac_root.h"
#include "procs_lock.h"
#include "servctl_process.h"
#include "suite_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include "engine/fd_passing.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using hvc::test::MacRoot;
using hvc::test::run_command;
using hvc::test::wait_for;
using Daemon = hvc::test::ServctlDaemonProcess;
// The daemon binary comes from the process helper; the launchctl binary is the testbed build,
// which each test links into the fake root so that the daemon's launchctl calls reach it and are
// recorded in /var/run/launchctl/launchctl.log.
const std::string daemon_bin = Daemon::program();
const std::string launchctl_bin = std::string(HVC_BUILD_DIR) + "/testbed/launchctl/launchctl";

// Each test gets a fresh MacRoot. procs_ is declared before root_, so it is constructed first and
// destroyed last.
class ServctlDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.path("/bin"));
        std::filesystem::create_directories(root_.path("/Library/LaunchDaemons"));
        std::filesystem::create_directories(root_.path(std::string(MacRoot::support_dir) + "/data"));
        // Links the testbed launchctl into the fake root's /bin, so any launchctl call made from
        // the daemon's view of the root runs the recorder and not a real launcher.
        std::filesystem::create_symlink(launchctl_bin, root_.path("/bin/launchctl"));
    }

    // Reads servctl.log from the support Logs folder. A missing log yields an empty string, so the
    // find() checks fail as plain expectations instead of throwing.
    std::string log() const
    {
        return root_.read(std::string(MacRoot::support_dir) + "/Logs/servctl.log").value_or("");
    }

    // Starts a foreground daemon and waits for its socket.
    // Asks the kernel rather than connecting, which the daemon would log.
    static bool listening(const std::string &path)
    {
        // Each row has the fields slot, refcount, protocol, flags, type, state, inode and path.
        // Rows without a path fail the extraction and are skipped. The flags column is hex, and a
        // row counts only when its path matches and the tested bit is set, so a socket file that
        // exists but is not yet accepting is not reported.
        std::ifstream unix_sockets("/proc/net/unix");
        std::string line;
        while (std::getline(unix_sockets, line)) {
            std::istringstream fields(line);
            std::string num, refs, protocol, flags, type, state, inode, name;
            if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && name == path &&
                (std::stoul(flags, nullptr, 16) & 0x10000) != 0)
                return true;
        }
        return false;
    }

    // Runs the daemon in the foreground (-f) with "-l 3". The wait uses EXPECT, not ASSERT, so a
    // daemon that never listens still comes back to the caller and the test goes on to its own
    // checks.
    std::unique_ptr<Daemon> start_foreground()
    {
        auto d = std::make_unique<Daemon>(std::vector<std::string>{"-f", "-l", "3"});
        // The name comes before the daemon listens on it: wait until it
        // takes a connection, not until it is there.
        EXPECT_TRUE(wait_for([&] { return listening(root_.path("/var/run/hvcservctl.sock")); }));
        return d;
    }

    hvc::test::ProcsLock procs_{false};
    MacRoot root_;
};

// Filled by collect and read by the test thread, so every access to msgs takes lock. The tuple
// order is sender, ctrl_type, msg_type, text and the SenderIsRoot integer.
struct received {
    std::mutex lock;
    std::vector<std::tuple<int, uint32_t, uint32_t, std::string, int>> msgs; // sender, ctrl, type, text, is-root
};

// Callback given to hvcservctl_set_callbak. It may run apart from the test thread, hence the lock.
// Relayed messages carry "text"; when that is absent it falls back to "HvcAlertContent", which the
// alert check reads. A message with neither key is stored with an empty string. It always returns
// 0.
int collect(hvcservctl_t *, int sender, gmsg_t *msg, void *user)
{
    auto *r = static_cast<received *>(user);
    const char *text = gmsg_get_str(msg, "text");
    if (text == nullptr)
        text = gmsg_get_str(msg, "HvcAlertContent");
    std::lock_guard<std::mutex> g(r->lock);
    r->msgs.emplace_back(sender, msg->ctrl_type, msg->msg_type, text ? text : "", gmsg_get_int(msg, "SenderIsRoot"));
    return 0;
}

// -v must print the banner and exit 0 without creating the /var/run/.hvcservctl lock. An unknown
// option exits 1 and writes its message to stderr, not stdout.
TEST(ServctlOptions, VersionAndUnknownOption)
{
    MacRoot root;
    auto v = run_command({daemon_bin, "-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "Halvicorder Service Controller  1.0\n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/var/run/.hvcservctl"))) << "-v must end before the lock";
    auto bad = run_command({daemon_bin, "--bogus"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "unknown parameter\n");
}

// With no arguments the daemon is not in the foreground and checks in with the launcher. Without
// one it must exit 2, log the failed check-in and the forced stop, and leave no pid file.
TEST_F(ServctlDaemon, WithoutLauncherCheckInFailsWithStatus2)
{
    Daemon d({});
    EXPECT_EQ(d.wait(), 2);
    EXPECT_NE(log().find("launch_msg(\"CheckIn\") IPC failure"), std::string::npos);
    EXPECT_NE(log().find("start to force services to quit"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root_.path("/var/run/hvcservctl.pid")));
}

// Waits for the first instance's pid file, because start_foreground waits only for the socket and
// the second instance's check may need the file to be there.
TEST_F(ServctlDaemon, SecondInstanceEndsWithStatus2AndSigtermEndsTheFirst)
{
    auto first = start_foreground();
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(root_.path("/var/run/hvcservctl.pid")); }));
    Daemon second({"-f"});
    EXPECT_EQ(second.wait(), 2);
    EXPECT_NE(log().find("There is an servctl instance running"), std::string::npos);
    kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(), 0);
    // SIGTERM is a clean end: status 0, the sigterm line in the log, and the pid file removed.
    EXPECT_NE(log().find("received sigterm signal , so quit"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root_.path("/var/run/hvcservctl.pid")));
}

TEST_F(ServctlDaemon, RegistryRelayAlertsAndLastServiceLeaving)
{
    auto d = start_foreground();
    received gui_got, ep_got;
    hvcservctl_t *ep = hvcservctl_connect();
    hvcservctl_t *gui = hvcservctl_connect();
    ASSERT_NE(ep, nullptr);
    ASSERT_NE(gui, nullptr);
    // Both clients register before the callbacks are set and reception is started, so any message
    // arriving in between would be missed. The test sends nothing until all four calls are done.
    EXPECT_EQ(hvcservctl_register(ep, SERV_ID_ENDPOINT_CONTROL), 0);
    EXPECT_EQ(hvcservctl_register(gui, SERV_ID_MAIN_GUI), 0);
    hvcservctl_set_callbak(gui, collect, &gui_got);
    hvcservctl_set_callbak(ep, collect, &ep_got);
    ASSERT_EQ(hvcservctl_start_recv(gui), 0);
    ASSERT_EQ(hvcservctl_start_recv(ep), 0);

    // A second registration of the same id is refused; the first stays.
    hvcservctl_t *dup = hvcservctl_connect();
    ASSERT_NE(dup, nullptr);
    // The duplicate registration gets -104. Disconnecting the duplicate must not unregister the
    // first holder of the id, which serv_is_running then confirms.
    EXPECT_EQ(hvcservctl_register(dup, SERV_ID_ENDPOINT_CONTROL), -104);
    hvcservctl_disconnect(dup);
    EXPECT_EQ(hvcservctl_serv_is_running(ep, SERV_ID_ENDPOINT_CONTROL), 1);

    // A forged sender id and root flag inside the relayed message do not
    // survive the relay: the daemon's word is what the receiver reads.
    gmsg_t *note = gmsg_create(SCTL_CTL_SERVMSG, 77);
    gmsg_add_str(note, "text", "hello");
    gmsg_add_int(note, "servid", SERV_ID_AGENT_GUI);
    gmsg_add_int(note, "senderisroot", 0);
    // The target mask is ENDPOINT_CONTROL | MAIN_GUI, which is 2 | 4 = 6. That includes the
    // sender, so ep also receives its own note.
    EXPECT_EQ(hvcservctl_send_notify(ep, SERV_ID_ENDPOINT_CONTROL | SERV_ID_MAIN_GUI, note, nullptr, 0), 0);
    gmsg_release(note);
    // The daemon stamps the root flag from the peer, which is this test process, so the expected
    // value follows this process's effective uid and not the forged 0.
    const int root_flag = geteuid() == 0 ? 1 : 0;
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(gui_got.lock);
        return !gui_got.msgs.empty();
    }));
    {
        std::lock_guard<std::mutex> g(gui_got.lock);
        ASSERT_EQ(gui_got.msgs.size(), 1u);
        // The sender slot must be SERV_ID_ENDPOINT_CONTROL, the id the daemon knows for this
        // connection, not the forged SERV_ID_AGENT_GUI.
        EXPECT_EQ(gui_got.msgs[0], std::make_tuple(SERV_ID_ENDPOINT_CONTROL, 2u, 77u, std::string("hello"), root_flag));
    }
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(ep_got.lock);
        return ep_got.msgs.size() == 1; // mask 6 names the sender too
    }));

    // An alert is stored and forwarded to the main GUI; an empty one is not.
    EXPECT_EQ(hvcservctl_log_alert(ep, "firewall", "blocked %s", "evil.app"), 0);
    hvcservctl_log_string_alert(ep, 2, 0, 1, "firewall", "");
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(gui_got.lock);
        return gui_got.msgs.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> g(gui_got.lock);
        // Alerts reach the GUI with sender 0, ctrl 0 and type 11. The root-flag slot is expected
        // to read -1.
        EXPECT_EQ(gui_got.msgs[1], std::make_tuple(0, 0u, 11u, std::string("blocked evil.app"), -1));
    }
    // Gives the daemon time to write the alert before the database is opened. A count of 1 shows
    // that the empty alert was not stored. force_close releases the database again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(hvcalertdb_open(), 0);
    EXPECT_EQ(hvcalertdb_get_all_count(), 1);
    hvcalertdb_force_close();

    // Unknown tools are answered 0.
    EXPECT_EQ(hvcservctl_run_tool(ep, 4711, nullptr), 0);

    // Both registered services leave, so the daemon must end with status 0 and log the
    // last-service line. The test also expects the "unhandled events received" line in the log.
    hvcservctl_disconnect(ep);
    hvcservctl_disconnect(gui);
    EXPECT_EQ(d->wait(), 0);
    EXPECT_NE(log().find("all services left , so quit"), std::string::npos);
    EXPECT_NE(log().find("unhandled events received"), std::string::npos);
}

// The daemon ends, and stops every service, when the last of root's
// services leaves; a peer that registered nothing, or another user's
// window, leaving last is no such end.
TEST_F(ServctlDaemon, OnlyARootServiceLeavingLastEndsTheDaemon)
{
    // Needs root to run the daemon as root and to switch a child to uid 65534.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemon and the other user";
    // Adds execute permission for others on the fake root, so the unprivileged child can reach the
    // socket below it.
    std::filesystem::permissions(root_.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    auto d = start_foreground();
    const std::string sock = root_.path("/var/run/hvcservctl.sock");
    struct Case {
        const char *name;
        bool as_other_user;
        int register_id; // -1: registers nothing
    };
    const Case cases[] = {
        {"another user connects and leaves", true, -1},
        {"another user's window registers and leaves", true, SERV_ID_MAIN_GUI},
        {"a root peer that registered nothing leaves", false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a forked child. It exits 99 if it cannot drop privileges, 1 if
        // connecting fails and 2 if registering fails. The parent accepts only 0.
        const pid_t child = fork();
        if (child == 0) {
            // Supplementary groups and the gid are dropped before the uid, because once the uid is
            // no longer 0 the process may not change its groups.
            if (c.as_other_user && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(99);
            hvcservctl_t *h = hvcservctl_connect();
            if (h == nullptr)
                _exit(1);
            if (c.register_id >= 0 && hvcservctl_register(h, c.register_id) != 0)
                _exit(2);
            hvcservctl_disconnect(h);
            _exit(0);
        }
        int st = -1;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        // After a 300 ms grace period, wait(50) returning -1 means the daemon is still running. No
        // case may produce the last-service log line.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(d->wait(50), -1) << "the daemon ended";
        EXPECT_EQ(log().find("all services left , so quit"), std::string::npos);
    }
    // Only now does a root service register and leave, which must end the daemon with status 0.
    hvcservctl_t *h = hvcservctl_connect();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_ENDPOINT_CONTROL), 0);
    hvcservctl_disconnect(h);
    EXPECT_EQ(d->wait(), 0);
    EXPECT_NE(log().find("all services left , so quit"), std::string::npos);
}

TEST_F(ServctlDaemon, RequestChannelBeforeNotificationChannelIsRefused)
{
    auto d = start_foreground();
    hvcservctl_t *h = hvcservctl_connect();
    ASSERT_NE(h, nullptr);
    // Registers on the request channel before any notification channel exists and expects -102.
    // The same gmsg is then reused for the second step.
    gmsg_t *reg = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_SERV_REG);
    gmsg_add_int(reg, SCTL_KEY_SERVID, SERV_ID_FIREWALL);
    gmsg_add_int(reg, SCTL_KEY_CLITYPE, SCTL_CLI_REQUEST);
    // Sends through the handle's raw connections, not the library's register call, so the channels
    // can be used in an order that call would not use.
    ASSERT_EQ(gserv_send(h->request_conn, reg), 0);
    EXPECT_EQ(recv_ret_code_tmo(h->request_conn, 2), -102);
    // Removes both keys and adds back only the client type as notify. The registration that
    // results has no ServID and must be refused with -100.
    gmsg_delete(reg, SCTL_KEY_SERVID);
    gmsg_delete(reg, SCTL_KEY_CLITYPE);
    gmsg_add_int(reg, SCTL_KEY_CLITYPE, SCTL_CLI_NOTIFY);
    ASSERT_EQ(gserv_send(h->notify_conn, reg), 0);
    EXPECT_EQ(recv_ret_code_tmo(h->notify_conn, 2), -100) << "a registration without ServID";
    gmsg_release(reg);
    hvcservctl_disconnect(h);
    // Neither registration was accepted, so the disconnect must not end the daemon. SIGTERM then
    // ends it with status 0.
    EXPECT_EQ(d->wait(300), -1) << "a peer whose registrations were refused ended the daemon";
    kill(d->pid(), SIGTERM);
    EXPECT_EQ(d->wait(), 0);
}

TEST_F(ServctlDaemon, DescriptorPassingChecksThePeer)
{
    // The peer check is tested by comparing a root client with one running as uid 65534, so root
    // is required.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the peer check compares a root and an unprivileged client";
    auto d = start_foreground();
    // The socket file shows before the daemon listens on it.
    hvcservctl_t *h = nullptr;
    ASSERT_TRUE(wait_for([&] { return (h = hvcservctl_connect()) != nullptr; }));
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_WEBFILTER), 0);
    int fd = -1;
    const std::string opened = std::string(MacRoot::support_dir) + "/data/opened-by-daemon";
    // Root's request for a file inside the data folder must succeed. The log is streamed on
    // failure to show why.
    ASSERT_EQ(hvcservctl_get_wfd(h, opened.c_str(), &fd, nullptr, 0), 0) << log();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ok", 2), 2);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(root_.path(opened).c_str(), &st), 0);
    // The daemon creates the file with mode 0644, and the "ok" written through the passed
    // descriptor is found on disk.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(root_.read(opened).value_or(""), "ok");

    // Authorizations: root's own (an administrator's, but not nobody's) and
    // one issued to nobody (who is no administrator).
    unsigned char roots[AUTHZ_EXTERNAL_FORM_SIZE];
    unsigned char nobodys[AUTHZ_EXTERNAL_FORM_SIZE];
    // roots is this process's own authorization in external form. nobodys is issued for uid 65534,
    // with 60 passed as the second argument.
    ASSERT_EQ(authz_create_external_form(roots), AUTHZ_SUCCESS);
    ASSERT_EQ(authz_issue_external_form(65534, 60, nobodys), AUTHZ_SUCCESS);
    auto hex = [](const unsigned char *form) { return hvc::test::hex(form, AUTHZ_EXTERNAL_FORM_SIZE); };

    // An unprivileged user (running the installed suite program): refused without a
    // reference, with the old fixed token, with a made-up form, with
    // another user's authorization and with its own non-administrator one.
    const std::string peer = hvc::test::install_suite_peer(root_);
    // The peer runs the script as uid 65534: connect, register id 8 (ret 0), then five getfd
    // requests. Each request must answer fd -1: first with no reference, then with the two literal
    // forms, then root's form and then nobody's own.
    EXPECT_EQ(hvc::test::peer_as_nobody(peer, {"conn", "reg", "8", "0", "getfd", "/var/run/secret", "getfd",
                                               "/var/run/secret", "576f97b1e120a1a0", "getfd", "/var/run/secret",
                                               "0102030000000000000000000000000000000000000000000000000000000000",
                                               "getfd", "/var/run/secret", hex(roots), "getfd", "/var/run/secret",
                                               hex(nobodys)}),
              (std::vector<std::string>{"connected", "ret 0", "fd -1", "fd -1", "fd -1", "fd -1", "fd -1"}));
    // None of the refused requests may have created the target file.
    EXPECT_FALSE(std::filesystem::exists(root_.path("/var/run/secret")));
    // Written, or (the user's share of the log spent on the frames' debug
    // lines) counted among the lines held back, which the user's next line
    // a second later tells.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // A fresh request from uid 65534 makes the daemon write a line for that user, which can report
    // the lines held back before it.
    hvc::test::peer_as_nobody(peer, {"conn", "req", "8", "ServID=i:4"});
    // Either log line proves the refusal was recorded, depending on whether the rate limit held
    // the line back.
    EXPECT_TRUE(log().find("Client has no permission to get the fd") != std::string::npos ||
                log().find("more lines caused by uid 65534 were not written") != std::string::npos)
        << log();
    hvcservctl_disconnect(h);
    EXPECT_EQ(d->wait(), 0);
}

TEST_F(ServctlDaemon, DescriptorRequestsStayInTheSuiteFolders)
{
    // Even root's request names only a plain file inside the configuration,
    // data or Logs folder, reached without links.
    const std::string data = std::string(MacRoot::support_dir) + "/data";
    // Sets up escape routes from the data folder: a symlink to a file outside it, a symlinked
    // folder, a hard link to the outside file, a FIFO and a plain subfolder. Each must be refused
    // with -103.
    const std::string victim = root_.path("/etc/victim");
    root_.write("/etc/victim", "root's");
    std::filesystem::create_symlink(victim, root_.path(data + "/link"));
    std::filesystem::create_symlink(root_.path("/etc"), root_.path(data + "/run"));
    std::filesystem::create_hard_link(victim, root_.path(data + "/hard"));
    ASSERT_EQ(mkfifo(root_.path(data + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(root_.path(data + "/sub"));
    auto d = start_foreground();
    // The socket file shows before the daemon listens on it.
    hvcservctl_t *h = nullptr;
    ASSERT_TRUE(wait_for([&] { return (h = hvcservctl_connect()) != nullptr; }));
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_WEBFILTER), 0);
    // "/sub/../new.txt" resolves to data/new.txt, which stays inside the folder, so it is allowed
    // and creates the file checked below. Every ".." path that climbs out is refused.
    const std::vector<std::pair<std::string, int>> rows = {
        {"/etc/victim", -103},
        {data + "/../../../../../../etc/victim", -103},
        {data + "/sub/../../../../../../../etc/victim", -103},
        {data + "/link", -103},
        {data + "/run/victim", -103},
        {data + "/hard", -103},
        {data + "/fifo", -103},
        {data + "/sub", -103},
        {data + "/sub/../new.txt", 0},
        {std::string(MacRoot::support_dir) + "/conf/custom.plist", 0},
    };
    for (const auto &[path, code] : rows) {
        SCOPED_TRACE(path);
        int fd = -1;
        EXPECT_EQ(hvcservctl_get_wfd(h, path.c_str(), &fd, nullptr, 0), code);
        // A descriptor must come back exactly when the code is 0.
        EXPECT_EQ(fd >= 0, code == 0);
        if (fd >= 0)
            close(fd);
    }
    // The outside file keeps its content, so no refused request opened it for writing or truncated
    // it.
    EXPECT_EQ(root_.read("/etc/victim").value_or(""), "root's");
    EXPECT_TRUE(std::filesystem::exists(root_.path(data + "/new.txt")));
    hvcservctl_disconnect(h);
    EXPECT_EQ(d->wait(), 0);
}

TEST_F(ServctlDaemon, StartThroughLaunchctlAndCheckInFromLauncher)
{
    // The daemon itself as a launchd job with its socket made by the launcher.
    const std::string job = root_.path("/Library/LaunchDaemons/com.quorvane.hvcservctl.plist");
    // HVC_MACOS_ROOT points the launched daemon at the fake root. The Sockets entry has the
    // launcher create /var/run/hvcservctl.sock and hand it over at check-in.
    root_.write("/Library/LaunchDaemons/com.quorvane.hvcservctl.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>Label</key><string>com.quorvane.hvcservctl</string>"
                "<key>ProgramArguments</key><array><string>" + daemon_bin + "</string><string>-l</string><string>3</string></array>"
                "<key>EnvironmentVariables</key><dict><key>HVC_MACOS_ROOT</key><string>" + root_.root() + "</string></dict>"
                "<key>Sockets</key><dict><key>Listeners</key><dict><key>SockPathName</key>"
                "<string>/var/run/hvcservctl.sock</string><key>SockPathMode</key><integer>438</integer></dict></dict>"
                "</dict></plist>\n");
    // A service job that only leaves a mark when it runs.
    root_.write("/Library/LaunchDaemons/com.quorvane.halvicorder.epctrl.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>Label</key><string>com.quorvane.epctrl</string>"
                "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                "<string>echo $PPID > \"" + root_.path("/var/run/epctrl-started") + "\"</string></array>"
                "</dict></plist>\n");
    // A pid file for epctrld holding "1"; the test later expects the daemon to have removed it.
    root_.write("/var/run/epctrld.pid", "1\n");
    // The job is loaded and started through the testbed launchctl, so the daemon is a launcher
    // child and not a Daemon object.
    ASSERT_EQ(run_command({launchctl_bin, "load", job}).status, 0);
    ASSERT_EQ(run_command({launchctl_bin, "start", "com.quorvane.hvcservctl"}).status, 0);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(root_.path("/var/run/hvcservctl.pid")); }));

    hvcservctl_t *h = nullptr;
    ASSERT_TRUE(wait_for([&] { return (h = hvcservctl_connect()) != nullptr; }));
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_MAIN_GUI), 0);
    // Endpoint control (2) is started; the firewall's plist (16) is missing.
    EXPECT_EQ(hvcservctl_start_serv(h, SERV_ID_ENDPOINT_CONTROL | SERV_ID_FIREWALL), -100);
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(root_.path("/var/run/epctrl-started")); }));
    EXPECT_FALSE(std::filesystem::exists(root_.path("/var/run/epctrld.pid")));
    const std::string calls = root_.read("/var/run/launchctl/launchctl.log").value_or("");
    EXPECT_NE(calls.find("load " + root_.path("/Library/LaunchDaemons/") + "/com.quorvane.halvicorder.epctrl.plist"),
              std::string::npos) << calls;
    EXPECT_NE(calls.find("start com.quorvane.epctrl"), std::string::npos);
    // A running service is not started again.
    EXPECT_EQ(hvcservctl_start_serv(h, SERV_ID_MAIN_GUI), 0);

    // The daemon was started by the launcher, so its pid comes from its pid file. A missing file
    // gives atoi("0"), which is 0.
    const pid_t daemon_pid = std::atoi(root_.read("/var/run/hvcservctl.pid").value_or("0").c_str());
    hvcservctl_disconnect(h);
    // kill with signal 0 only probes whether the process exists. The daemon must exit once its
    // only service leaves.
    EXPECT_TRUE(wait_for([&] { return kill(daemon_pid, 0) != 0; }, 10000));
    EXPECT_NE(log().find("all services left , so quit"), std::string::npos);
    EXPECT_NE(log().find("Service controller quit with return value 0"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // its force-stop children
}

// The launcher listens before the daemon runs: another user who connects
// while the daemon starts hands its loop a descriptor whose close lingers,
// and every user's request waits that long.
TEST_F(ServctlDaemon, AConnectionMadeWhileTheDaemonStartsHoldsNoOneUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemon runs as root, the other user as nobody";
    std::filesystem::permissions(root_.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string job = root_.path("/Library/LaunchDaemons/com.quorvane.hvcservctl.plist");
    root_.write("/Library/LaunchDaemons/com.quorvane.hvcservctl.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>Label</key><string>com.quorvane.hvcservctl</string>"
                "<key>ProgramArguments</key><array><string>" + daemon_bin + "</string><string>-l</string><string>3</string></array>"
                "<key>EnvironmentVariables</key><dict><key>HVC_MACOS_ROOT</key><string>" + root_.root() + "</string></dict>"
                "<key>Sockets</key><dict><key>Listeners</key><dict><key>SockPathName</key>"
                "<string>/var/run/hvcservctl.sock</string><key>SockPathMode</key><integer>438</integer></dict></dict>"
                "</dict></plist>\n");
    ASSERT_EQ(run_command({launchctl_bin, "load", job}).status, 0);
    const std::string path = root_.path("/var/run/hvcservctl.sock");
    // One byte goes from the child to the parent: 1 if the child could pass its TCP descriptor to
    // the daemon's socket.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t other = fork();
    if (other == 0) {
        // The child becomes uid 65534, with groups dropped before the uid as in the earlier test.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        // A TCP connection whose peer never reads, lingering 4 s on close.
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        // Small receive and send buffers let the nonblocking send loop fill the connection
        // quickly. The accepted peer is kept open but never read, so the data stays unsent and
        // closing c with a 4 s linger can block for up to 4 s.
        int small = 4096;
        setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&at), &len) != 0)
            _exit(1);
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            _exit(1);
        const int peer = accept(l, nullptr, nullptr);
        (void)peer;
        const linger lg{1, 4};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        static char junk[65536];
        while (send(c, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
        // Waits for the launcher's socket, as anyone may.
        int u = -1;
        // Tries up to 200000 times, 50 µs apart, so the child connects as soon as the launcher's
        // socket appears, before or while the daemon starts.
        for (int i = 0; i < 200000; ++i) {
            u = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(u, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
                break;
            close(u);
            u = -1;
            usleep(50);
        }
        char passed = u >= 0 && hvc::send_descriptor(u, c) ? 1 : 0;
        // The child drops its own copy of c, so any lingering close would happen wherever a passed
        // copy ended up.
        close(c);
        (void)!write(report[1], &passed, 1);
        // Keeps the child and its descriptors alive until the parent kills it.
        sleep(15);
        _exit(0);
    }
    // The parent closes its write end, so if the child dies without writing, read returns 0 and
    // the assert fails instead of hanging.
    close(report[1]);
    // The daemon is started only after the child exists, so the child's connection can arrive
    // while the daemon starts.
    ASSERT_EQ(run_command({launchctl_bin, "start", "com.quorvane.hvcservctl"}).status, 0);
    char passed = -1;
    ASSERT_EQ(read(report[0], &passed, 1), 1);
    close(report[0]);
    EXPECT_EQ(passed, 0) << "the daemon's socket took another user's descriptor";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    hvcservctl_t *h = nullptr;
    ASSERT_TRUE(wait_for([&] { return (h = hvcservctl_connect()) != nullptr; }));
    // Times root's registration. It must take under 1000 ms, well below the 4 s linger that a held
    // descriptor could impose.
    const auto t0 = std::chrono::steady_clock::now();
    const int registered = hvcservctl_register(h, SERV_ID_MAIN_GUI);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(registered, 0);
    EXPECT_LT(ms, 1000) << "root's window waited " << ms << " ms for the daemon";
    const pid_t daemon_pid = std::atoi(root_.read("/var/run/hvcservctl.pid").value_or("0").c_str());
    hvcservctl_disconnect(h);
    // Kills and reaps the child before waiting for the daemon. The daemon_pid <= 0 test covers a
    // missing pid file.
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_TRUE(wait_for([&] { return daemon_pid <= 0 || kill(daemon_pid, 0) != 0; }, 10000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace
