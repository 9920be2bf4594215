// A local user against the root daemon. The rows run the scripted peer
// (servctl_peer) as nobody through setpriv, from the build folder or as the
// suite's own installed program, and assert what it was answered, that the
// refusal was logged, and that nothing under the test's root changed:
// files, modes, owners, the shared status file (which holds the root
// daemons), the log aside. The allowed rows show what an ordinary user may
// do, and what an administrator's authorization allows its own user.
#include "common/db/alertdb.h"
#include "common/gmsg.h"
#include "common/hvc_shm.h"
#include "common/log.h"
#include "platform/fs/root_path.h"
#include "MacOSX/common/av_kernel.h"
#include "common/serv_api/antivirus/quarantine.h"
#include "common/serv_api/serv_ctl/hvcservctl_api.h"
#include "common/serv_api/serv_ctl/predefine_services.h"
#include "hvcservctl/servctl_daemon.h"
#include "platform/authz/authz.h"
#include "support/command.h"
#include "support/mac_root.h"
#include "procs_lock.h"
#include "servctl_process.h"
#include "suite_peer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hvc::test::MacRoot;
using hvc::test::wait_for;
using Daemon = hvc::test::ServctlDaemonProcess;

const std::string support = MacRoot::support_dir;
using hvc::test::build_peer;
const std::string launchctl_bin = std::string(HVC_BUILD_DIR) + "/testbed/launchctl/launchctl";
const std::string mactools = std::string(HVC_BUILD_DIR) + "/testbed/mactools/";

struct msg_release {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using msg_ptr = std::unique_ptr<gmsg_t, msg_release>;

// CPU seconds a process has used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close_paren = stat.rfind(')');
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t count_entries(const std::string &dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// Descriptors of a process open on a path.
size_t count_entries_named(const std::string &dir, const std::string &target)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
        n += fs::read_symlink(it->path(), ec).string() == target;
    return n;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// What a user could have changed: every entry under the root with its type,
// mode, owner and content. The alert database is the daemon's own, written
// on its database thread whenever its work comes: only its type, mode and
// owner count, and SQLite's passing files not at all.
std::map<std::string, std::string> snapshot(const std::string &root, const std::string &skip)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (path == skip)
            continue;
        const std::string name = it->path().filename().string();
        if (name == "alert.db-wal" || name == "alert.db-shm" || name == "alert.db-journal")
            continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                            std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 20) && name != "alert.db") {
            std::ifstream in(path, std::ios::binary);
            entry += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        out[path] = entry;
    }
    return out;
}

struct received {
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> msgs;
};

int collect(hvcservctl_t *, int, gmsg_t *msg, void *user)
{
    auto *r = static_cast<received *>(user);
    std::lock_guard<std::mutex> g(r->lock);
    r->msgs.emplace_back(msg->ctrl_type, msg->msg_type);
    return 0;
}

class HostilePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the daemon runs as root and the attacks as nobody";
        fs::create_directories(root_.path("/bin"));
        fs::create_directories(root_.path("/Library/LaunchDaemons"));
        fs::create_directories(root_.path(support + "/data/quarantine"));
        fs::create_directories(root_.path(support + "/bin"));
        fs::create_symlink(launchctl_bin, root_.path("/bin/launchctl"));
        root_.write("/Library/LaunchDaemons/com.quorvane.halvicorder.epctrl.plist", "<plist/>");
        root_.write(support + "/Logs/keep.log", "keep\n");
        root_.write(support + "/data/quarantine/doc.txt.0", "not a real quarantine file");
        ASSERT_EQ(hvcalertdb_open(), 0);
        hvcalertdb_init();
        ASSERT_EQ(hvcalertdb_genlog(2, "firewall", "kept alert"), 0);
        hvcalertdb_force_close();
        // The suite's copy of the peer, as an installed program would be.
        suite_peer_ = hvc::test::install_suite_peer(root_);

        // The Logs folder as earlier versions left it: open to all.
        chmod(root_.logs_dir().c_str(), 0777);
        // Information, warnings and errors: what the daemon logs in use.
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"-f", "-l", "2"});
        ASSERT_TRUE(wait_for([&] { return fs::exists(root_.path("/var/run/hvcservctl.sock")); }));
        // A root service keeps the daemon up and is the victim of the relays.
        // The socket file shows before the daemon listens on it.
        ASSERT_TRUE(wait_for([&] { return (gui_ = hvcservctl_connect()) != nullptr; }));
        ASSERT_EQ(hvcservctl_register(gui_, SERV_ID_MAIN_GUI), 0);
        hvcservctl_set_callbak(gui_, collect, &gui_got_);
        ASSERT_EQ(hvcservctl_start_recv(gui_), 0);
    }

    void TearDown() override
    {
        if (gui_ != nullptr)
            hvcservctl_disconnect(gui_);
        if (daemon_)
            EXPECT_EQ(daemon_->wait(), 0) << "the daemon must end cleanly (no sanitizer report)";
    }

    std::string log_path() const { return root_.path(support + "/Logs/servctl.log"); }
    std::string log() const { return root_.read(support + "/Logs/servctl.log").value_or(""); }

    std::vector<std::string> as_nobody(const std::string &program, const std::vector<std::string> &steps)
    {
        return hvc::test::peer_as_nobody(program, steps);
    }

    bool daemon_alive() const { return kill(daemon_->pid(), 0) == 0; }

    // The daemon's own answer whether a service of that id is registered.
    int servctl_running(int id) const
    {
        gserv_conn_conf_t conf{};
        std::snprintf(conf.path, sizeof(conf.path), "%s", root_.path("/var/run/hvcservctl.sock").c_str());
        gserv_conn_t *conn = gserv_connect(&conf);
        if (conn == nullptr)
            return -1;
        msg_ptr ask(gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_SERV_IS_RUNNING));
        gmsg_add_int(ask.get(), SCTL_KEY_SERVID, id);
        const int rc = gserv_send(conn, ask.get()) == 0 ? recv_ret_code_tmo(conn, 2) : -1;
        gserv_disconnect(conn);
        return rc;
    }

    // The users the authority counts as administrators besides root's group.
    void write_admins(const std::string &uids) const
    {
        const std::string dir = authz_authority_dir();
        fs::create_directories(dir);
        chmod(dir.c_str(), 0700);
        const std::string file = dir + "/admins";
        std::ofstream(file, std::ios::trunc) << uids << "\n";
        chmod(file.c_str(), 0600);
    }

    hvc::test::ProcsLock procs_{false};
    MacRoot root_;
    std::unique_ptr<Daemon> daemon_;
    hvcservctl_t *gui_ = nullptr;
    received gui_got_;
    std::string suite_peer_;
};

using hvc::test::hex;

std::vector<std::string> as_user(uid_t uid, const std::vector<std::string> &argv)
{
    return hvc::test::run_as_user(uid, argv);
}

struct attack {
    const char *name;
    std::vector<std::string> argv; // the program and its steps, run as nobody
    std::vector<std::string> answers;
    const char *logged; // a line the row must leave in the log, if any
};

// The daemon lets one user cause a few lines a second: a row whose line is
// checked begins with a fresh second.
void wait_for_next_second()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec + 20000000L));
}

// Every row is an ordinary user (nobody) asking for what needs root or an
// administrator; whatever program the user runs, and however the socket
// came to it, the answer is a refusal and nothing under the root changes.
TEST_F(HostilePeer, EveryAttackIsRefusedAndChangesNothing)
{
    const std::string outside = root_.path("/etc-secret");
    root_.write("/etc-secret", "root only\n");
    chmod(outside.c_str(), 0600);
    root_.write(support + "/data/scan.log", "root's scan log\n");
    chmod(root_.path(support + "/data/scan.log").c_str(), 0600);
    // The user's own copies: the rows below start them from processes that
    // already run as the user.
    const std::string peer = hvc::test::install_user_file(root_, build_peer);
    const std::string home = root_.path("/Users/nobody");
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string env = "/usr/bin/env";
    const std::string preload =
        hvc::test::install_user_file(root_, std::string(HVC_BUILD_DIR) + "/tests/libservctl_preload.so");
    const char *refused = "refused to uid 65534";
    std::vector<attack> rows = {
        {"register a daemon's id", {peer, "conn", "reg", "2", "0"}, {"connected", "ret -1"}, refused},
        {"register the AV scanner", {peer, "conn", "reg", "512", "0"}, {"connected", "ret -1"}, refused},
        {"register a mask of every service", {peer, "conn", "reg", "2147483647", "0"}, {"connected", "ret -100"},
         "not the id of one service"},
        {"register as the daemon itself", {peer, "conn", "reg", "0", "0"}, {"connected", "ret -100"},
         "not the id of one service"},
        {"take the request channel of root's window", {peer, "conn", "reg", "4", "1"}, {"connected", "ret -102"},
         nullptr},
        {"force-stop every service", {peer, "conn", "send", "1", "13", "sleep", "300"}, {"connected"}, refused},
        {"store a forged alert",
         {peer, "conn", "send", "1", "10", "HvcAlertSource=s:av", "HvcAlertContent=s:forged", "sleep", "300"},
         {"connected"}, refused},
        {"relay to root's main window", {peer, "conn", "reg", "8", "0", "relay", "2", "4", "2", "77", "text=s:x", "sleep", "300"},
         {"connected", "ret 0"}, nullptr},
        {"relay a daemon's event to the own window",
         {peer, "conn", "reg", "8", "0", "relay", "2", "4", "0", "11", "HvcAlertContent=s:forged", "sleep", "300"},
         {"connected", "ret 0"}, "tried to relay a reply or a daemon's event"},
        {"open the shared status file", {peer, "conn", "reg", "8", "0", "getfd", "/var/run/hvcc.s"},
         {"connected", "ret 0", "fd -1"}, "Client has no permission to get the fd"},
        {"open with the old fixed token", {peer, "conn", "reg", "8", "0", "getfd", "/var/run/hvcc.s", "57696e6454616c65"},
         {"connected", "ret 0", "fd -1"}, "Client has no permission to get the fd"},
        {"scan the whole disk", {peer, "conn", "tool", "9"}, {"connected", "ret -1"}, refused},
        {"scan root's folder", {peer, "conn", "tool", "9", "ScanType=i:2", "ScanDir=s:" + root_.path("/var/run")},
         {"connected", "ret -1"}, refused},
        // Root's scanner takes a folder by name: a user's own folder at the
        // check may be a link to root's when it runs.
        {"scan the user's own folder", {peer, "conn", "tool", "9", "ScanType=i:2", "ScanDir=s:" + home},
         {"connected", "ret -1"}, refused},
        // What root's quarantine folder holds is not told: the same answer
        // for a name there that is not the user's and for a missing one.
        {"restore root's quarantined file", {peer, "conn", "tool", "11", "FileName=s:doc.txt.0"},
         {"connected", "ret -1"}, "not a file of that user"},
        {"restore a missing name", {peer, "conn", "tool", "11", "FileName=s:missing.0"}, {"connected", "ret -1"},
         "not a file of that user"},
        {"updater with a language", {peer, "conn", "tool", "5", "Language=s:ja"}, {"connected", "ret -1"}, refused},
        {"import a configuration", {peer, "conn", "tool", "2", "Filename=s:" + outside}, {"connected", "ret -1"},
         refused},
        {"move root's scan log", {peer, "conn", "tool", "17", "LogFile=s:scan.log"}, {"connected", "ret -1"}, refused},
        {"forge a log line through a scan log's name",
         {peer, "conn", "tool", "17", "LogFile=s:/x\n20261213 00:00:00.000 [servctl:EROR] forged"},
         {"connected", "ret -1"}, refused},
        // What program the user runs grants nothing: the suite's own,
        // with the user's library preloaded, given a connection the user
        // made, or inherited by a child.
        {"a suite program with the user's library",
         {env, "LD_PRELOAD=" + preload, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", suite_peer_, "conn",
          "tool", "8"},
         {"connected", "ret -1"}, refused},
        {"a suite program connects, then execs the user's program",
         {suite_peer_, "conn", "exec", peer, "tool", "8"}, {"connected", "ret -1"}, refused},
        {"a suite program connects, its child keeps the socket and execs the user's program",
         {suite_peer_, "conn", "fork", "sleep", "100", "exec", peer, "tool", "7"}, {"connected", "ret -1"}, refused},
        {"the user's program connects, then execs a suite program",
         {peer, "conn", "exec", suite_peer_, "tool", "8"}, {"connected", "ret -1"}, refused},
    };
    for (const int tool : {3, 4, 6, 7, 8, 10, 12, 13, 14, 16, 18, 19})
        rows.push_back({"privileged tool", {peer, "conn", "tool", std::to_string(tool)}, {"connected", "ret -1"},
                        refused});
    size_t refusals = 0;
    for (const attack &row : rows) {
        SCOPED_TRACE(row.name + std::string(" ") + row.argv.back());
        const bool line_checked = row.logged != nullptr && std::string(row.logged) != refused;
        if (line_checked)
            wait_for_next_second();
        const auto before = snapshot(root_.root(), log_path());
        const std::string log_before = log();
        EXPECT_EQ(as_user(65534, row.argv), row.answers);
        ASSERT_TRUE(daemon_alive());
        // The peer's registration (if any) is gone with its connection.
        ASSERT_TRUE(wait_for([&] { return servctl_running(SERV_ID_AGENT_GUI) == 0; }));
        EXPECT_EQ(snapshot(root_.root(), log_path()), before);
        const std::string added = log().substr(std::min(log_before.size(), log().size()));
        if (line_checked)
            EXPECT_NE(added.find(row.logged), std::string::npos) << added;
        refusals += row.logged != nullptr && std::string(row.logged) == refused;
        EXPECT_EQ(added.find("receive force stop message"), std::string::npos);
        EXPECT_EQ(added.find("AddressSanitizer"), std::string::npos);
        EXPECT_EQ(added.find("\n20261213 00:00:00.000 [servctl:EROR] forged"), std::string::npos);
    }
    {
        std::lock_guard<std::mutex> g(gui_got_.lock);
        EXPECT_TRUE(gui_got_.msgs.empty()) << "root's main window heard from nobody";
    }
    // Every refusal is in the log, written or counted among the lines held
    // back (told before the user's next written line: one more refusal).
    wait_for_next_second();
    EXPECT_EQ(as_nobody(build_peer, {"conn", "tool", "8"}), (std::vector<std::string>{"connected", "ret -1"}));
    const std::string text = log();
    size_t held = 0;
    const std::string note = " more lines caused by uid 65534 were not written";
    for (size_t at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) {
        const size_t start = text.rfind(' ', at - 1) + 1;
        held += std::stoul(text.substr(start, at - start));
    }
    EXPECT_GE(count_of(text, refused) + held, refusals + 1);
    EXPECT_GE(count_of(text, refused), 1u);
}

TEST_F(HostilePeer, OrdinaryUserMayAskWhetherAServiceRunsAndStartOne)
{
    // The daemon's log is its own: the folder and file take no other writer.
    struct stat st {};
    ASSERT_EQ(stat(root_.logs_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(as_nobody(build_peer, {"conn", "req", "8", "ServID=i:4", "req", "8", "ServID=i:2", "req", "5",
                                     "ServID=i:2"}),
              (std::vector<std::string>{"connected", "ret 1", "ret 0", "ret 0"}));
    EXPECT_EQ(log().find("refused to uid"), std::string::npos);
    // The predefined endpoint control service was loaded and started (the
    // launcher may still be writing its line when the answer arrives).
    std::string launchctl;
    EXPECT_TRUE(wait_for([&] {
        launchctl = root_.read("/var/run/launchctl/launchctl.log").value_or("");
        return launchctl.find("start com.quorvane.epctrl") != std::string::npos;
    })) << launchctl;
}

TEST_F(HostilePeer, UsersWindowRegistersBothChannels)
{
    // Both channels from one process: the same uid and pid as the kernel
    // names them.
    EXPECT_EQ(as_nobody(build_peer, {"conn", "reg", "8", "0", "conn", "reg", "8", "1", "req", "8", "ServID=i:8"}),
              (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "ret 1"}));
    // A user's window is no daemon: not in the status file.
    EXPECT_NE(hvcshm_find_running_serv_by_servid(SERV_ID_AGENT_GUI), 0);
}

TEST_F(HostilePeer, OneSessionAsBothChannelsClosesCleanly)
{
    // The same session as notification and then request channel used to
    // leave a freed session in the registry, reached by the next relay.
    EXPECT_EQ(as_nobody(build_peer, {"conn", "reg", "8", "0", "reg", "8", "1"}),
              (std::vector<std::string>{"connected", "ret 0", "ret -100"}));
    ASSERT_TRUE(wait_for([&] { return servctl_running(SERV_ID_AGENT_GUI) == 0; }));
    gmsg_t *note = gmsg_create(SCTL_CTL_SERVMSG, 77);
    EXPECT_EQ(hvcservctl_send_notify(gui_, SERV_ID_AGENT_GUI | SERV_ID_MAIN_GUI, note, nullptr, 0), 0);
    gmsg_release(note);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(gui_got_.lock);
        return gui_got_.msgs.size() == 1;
    }));
    EXPECT_TRUE(daemon_alive());
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0) << "the daemon still answers";
}

TEST_F(HostilePeer, ARelayedReplyIsDropped)
{
    // A user's window forges a RetCode onto root's main window; the main
    // window's next request must get the daemon's own answer.
    EXPECT_EQ(as_nobody(build_peer, {"conn", "reg", "8", "0", "relay", "7", "4", "1", "4", "RetCode=i:4242", "relay", "2",
                                     "4", "1", "4", "RetCode=i:4242", "sleep", "300"}),
              (std::vector<std::string>{"connected", "ret 0"}));
    EXPECT_EQ(count_of(log(), "tried to relay a reply"), 2u);
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0);
    std::lock_guard<std::mutex> g(gui_got_.lock);
    EXPECT_TRUE(gui_got_.msgs.empty());
}

TEST_F(HostilePeer, RestoreGivesBackOnlyTheUsersOwnFileIntoTheirOwnFolder)
{
    const std::string quarantine = root_.path(support + "/data/quarantine");
    const std::string home = root_.path("/Users/nobody");
    fs::create_directories(home + "/sub");
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((home + "/sub").c_str(), 65534, 65534), 0);
    fs::create_symlink(root_.path("/var/run"), home + "/runlink");
    root_.write("/Users/nobody/sub/tool", "the user's own");
    // Another user's readable file from a home only they may enter.
    fs::create_directories(root_.path("/Users/alice"));
    // A file quarantined from where it was, with its owner and mode.
    auto quarantined = [&](const std::string &path, uid_t owner, mode_t mode) {
        root_.write(path, "#!/bin/sh\n");
        EXPECT_EQ(chown(root_.path(path).c_str(), owner, owner), 0);
        chmod(root_.path(path).c_str(), mode);
        char qname[1024] = {};
        EXPECT_EQ(quart_file(quarantine.c_str(), root_.path(path).c_str(), "Test.Virus", qname), 0);
        return fs::path(qname).filename().string();
    };
    struct row {
        const char *name;
        std::string file;
        uid_t owner;
        std::string dest; // "" = where it came from
    };
    const std::vector<row> rows = {
        {"root's file into root's folder", "/opt/tool", 0, root_.path("/var/run")},
        {"root's file back where it came from", "/opt/tool", 0, ""},
        {"root's file into the user's folder", "/opt/tool", 0, home},
        {"another user's file into the user's folder", "/Users/alice/notes.txt", 1000, home},
        {"the user's file through a link in the user's folder", "/Users/nobody/mine", 65534, home + "/runlink"},
        {"the user's file over the user's existing file", "/Users/nobody/sub/tool", 65534, home + "/sub"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        chmod(root_.path("/Users/alice").c_str(), 0755);
        const std::string qname = quarantined(r.file, r.owner, r.file == "/Users/nobody/sub/tool" ? 0644 : 04755);
        chmod(root_.path("/Users/alice").c_str(), 0700);
        if (r.file == "/Users/nobody/sub/tool")
            root_.write("/Users/nobody/sub/tool", "the user's own");
        const auto before = snapshot(root_.root(), log_path());
        std::vector<std::string> steps{"conn", "reg", "8", "0", "conn", "reg", "8", "1", "tool", "11",
                                       "FileName=s:" + qname};
        if (!r.dest.empty())
            steps.push_back("DestDir=s:" + r.dest);
        EXPECT_EQ(as_nobody(build_peer, steps),
                  (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "ret -1"}));
        ASSERT_TRUE(wait_for([&] { return servctl_running(SERV_ID_AGENT_GUI) == 0; }));
        EXPECT_EQ(snapshot(root_.root(), log_path()), before);
        fs::remove(quarantine + "/" + qname);
    }
    EXPECT_EQ(root_.read("/Users/nobody/sub/tool").value_or(""), "the user's own");
    // The user's own file into the user's own folder: restored, but never
    // set-user-ID.
    const std::string qname = quarantined("/Users/nobody/mine", 65534, 04755);
    EXPECT_EQ(as_nobody(build_peer, {"conn", "reg", "8", "0", "conn", "reg", "8", "1", "tool", "11",
                                     "FileName=s:" + qname, "DestDir=s:" + home}),
              (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "ret 0"}));
    struct stat st {};
    ASSERT_EQ(stat((home + "/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_FALSE(fs::exists(quarantine + "/" + qname));
}

// A root service answers requests relayed to it; alerts go to every user's
// main window.
struct responder {
    std::mutex lock;
    std::vector<uint32_t> askers;
    hvcservctl_t *self = nullptr;
};

int answer(hvcservctl_t *h, int sender, gmsg_t *msg, void *user)
{
    auto *r = static_cast<responder *>(user);
    if (msg->msg_type != 77)
        return 0;
    const char *uid_text = gmsg_get_str(msg, SCTL_KEY_SENDER_UID);
    const uint32_t uid = uid_text != nullptr ? static_cast<uint32_t>(std::strtoul(uid_text, nullptr, 10)) : 0;
    // 501 for nobody, 502 for the other user; 10 more when the request
    // carries an administrator authorization of its own sender.
    gmsg_t *reply = gmsg_create(SCTL_CTL_SERVMSG, (uid == 65534 ? 501 : 502) + (hvcservctl_check_admin(msg) == 0 ? 10 : 0));
    hvcservctl_send_response(h, sender, reply);
    gmsg_release(reply);
    std::lock_guard<std::mutex> g(r->lock);
    r->askers.push_back(uid);
    if (r->askers.size() == 2)
        hvcservctl_log_alert(r->self, "firewall", "blocked %s", "evil.app");
    return 0;
}

TEST_F(HostilePeer, TwoUsersEachGetTheirOwnAnswersAndBothHearTheDaemon)
{
    // The web filter, a root daemon, answers.
    responder filter;
    filter.self = hvcservctl_connect();
    ASSERT_NE(filter.self, nullptr);
    ASSERT_EQ(hvcservctl_register(filter.self, SERV_ID_WEBFILTER), 0);
    hvcservctl_set_callbak(filter.self, answer, &filter);
    ASSERT_EQ(hvcservctl_start_recv(filter.self), 0);
    // nobody is an administrator here; both present nobody's authorization.
    write_admins("65534");
    unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE];
    ASSERT_EQ(authz_issue_external_form(65534, 60, form), AUTHZ_SUCCESS);
    const std::string ref = "ExtAuthRef=b:" + hex(form, sizeof(form));
    // Each user: a main window (both channels), a request to the web filter
    // on its request channel, then the daemon's alert on its notification
    // channel.
    const std::vector<std::string> steps{build_peer, "conn", "reg", "4", "0", "conn", "reg", "4", "1", "relay", "6",
                                         "1", "2", "77", ref, "recv", "use", "0", "recv"};
    std::vector<std::string> nobody_got, other_got;
    std::thread other([&] { other_got = as_user(65533, steps); });
    nobody_got = as_user(65534, steps);
    other.join();
    EXPECT_EQ(nobody_got, (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "msg 2 511", "msg 0 11"}));
    EXPECT_EQ(other_got, (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "msg 2 502", "msg 0 11"}));
    // Root's own window took its alert too, and nothing of the users'.
    std::lock_guard<std::mutex> g(gui_got_.lock);
    EXPECT_EQ(gui_got_.msgs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 11}}));
    hvcservctl_disconnect(filter.self);
}

// A root service (the web filter) on the suite's library that answers
// relayed requests as the responder above does (root's: 512).
struct root_filter {
    responder state;
    explicit root_filter(int id = SERV_ID_WEBFILTER)
    {
        state.self = hvcservctl_connect();
        if (state.self != nullptr && hvcservctl_register(state.self, id) == 0) {
            hvcservctl_set_callbak(state.self, answer, &state);
            hvcservctl_start_recv(state.self);
        }
    }
    ~root_filter()
    {
        if (state.self != nullptr)
            hvcservctl_disconnect(state.self);
    }
};

// The type of a relayed answer root's window got, or -1 for none.
int ask_type(hvcservctl_t *h, int mask, int timeout = 2)
{
    msg_ptr ask(gmsg_create(SCTL_CTL_SERVMSG, 77));
    msg_ptr got(hvcservctl_send_request_tmo(h, mask, ask.get(), nullptr, 0, timeout));
    return got ? static_cast<int>(got->msg_type) : -1;
}

TEST_F(HostilePeer, RelaysOfEveryTypeNeitherAnswerNorSilenceARootService)
{
    root_filter filter;
    ASSERT_NE(filter.state.self, nullptr);
    // nobody's own window relays every outer type to the filter's mask:
    // forged answers of the daemon and of a responder, over 1 MB of them.
    const std::string big(15000, 'r');
    std::vector<std::string> steps{build_peer, "conn", "reg", "4", "0", "conn", "reg", "4", "1"};
    for (int round = 0; round < 10; ++round)
        for (const int type : {2, 3, 4, 5, 6, 7, 9, 99})
            steps.insert(steps.end(), {"relay", std::to_string(type), "1", "2", "502", "RetCode=i:-7777",
                                       "RelayStamp=i:" + std::to_string(round + 1), "ReqSeq=i:" + std::to_string(round + 1),
                                       "text=s:" + big});
    std::vector<std::string> got;
    std::atomic<bool> done{false};
    std::thread attacker([&] {
        got = as_user(65534, steps);
        done = true;
    });
    // Meanwhile root's filter waits for the daemon's answers, and root's
    // window for the filter's.
    int rounds = 0;
    while (!done || rounds < 3) {
        EXPECT_EQ(hvcservctl_run_tool(filter.state.self, 4711, nullptr), 0);
        EXPECT_EQ(ask_type(gui_, SERV_ID_WEBFILTER), 512);
        ++rounds;
    }
    attacker.join();
    EXPECT_EQ(got, (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0"}));
    // The filter's channels stay open and answered.
    EXPECT_EQ(hvcservctl_run_tool(filter.state.self, 4711, nullptr), 0);
    EXPECT_EQ(ask_type(gui_, SERV_ID_WEBFILTER), 512);
    EXPECT_EQ(log().find("does not read its messages"), std::string::npos);
    EXPECT_EQ(hvcservctl_dropped_frames(filter.state.self), 0u) << "a user's relay reached the request channel";
}

// A responder that answers without the request's stamp, from outside the
// callback (as an older service would): its answer is delivered only while
// exactly one request to it is open.
TEST_F(HostilePeer, AnswersReachOnlyTheirAskersWhateverOthersLeaveOpen)
{
    root_filter filter;
    ASSERT_NE(filter.state.self, nullptr);
    // nobody asks the filter, answers for it unasked, and (holding window 8
    // as a responder) leaves root's request to it unanswered.
    const std::vector<std::string> attack{build_peer, "conn", "reg", "4", "0", "conn", "reg", "4", "1",
                                          "relay", "6", "1", "2", "77", "relay", "7", "5", "2", "666",
                                          "recv", "sleep", "1500", "recv"};
    const std::vector<std::string> other{build_peer, "conn", "reg", "4", "0", "conn", "reg", "4", "1",
                                         "sleep", "200", "relay", "6", "1", "2", "77", "recv", "recv"};
    std::vector<std::string> nobody_got, other_got;
    std::thread t1([&] { nobody_got = as_user(65534, attack); });
    std::thread t2([&] { other_got = as_user(65533, other); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(ask_type(gui_, SERV_ID_WEBFILTER), 512);
    t1.join();
    t2.join();
    EXPECT_EQ(nobody_got, (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "msg 2 501", "none"}));
    EXPECT_EQ(other_got, (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "msg 2 502", "none"}));
    {
        std::lock_guard<std::mutex> g(gui_got_.lock);
        // The filter's alert after two askers is all it heard.
        for (const auto &m : gui_got_.msgs)
            EXPECT_EQ(m, (std::pair<uint32_t, uint32_t>{0, 11}));
    }
    // An unstamped answer: delivered with one request open, dropped with two.
    hvcservctl_t *older = hvcservctl_connect();
    ASSERT_NE(older, nullptr);
    ASSERT_EQ(hvcservctl_register(older, SERV_ID_FIREWALL), 0);
    auto answer_later = [&](int type, int ms) {
        return std::thread([older, type, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            msg_ptr reply(gmsg_create(SCTL_CTL_SERVMSG, type));
            hvcservctl_send_response(older, SERV_ID_MAIN_GUI, reply.get());
        });
    };
    std::thread one = answer_later(601, 300);
    EXPECT_EQ(ask_type(gui_, SERV_ID_FIREWALL), 601);
    one.join();
    // Root's window and 65533 both wait for the firewall when it answers.
    int root_got = 0;
    std::thread root_asks([&] { root_got = ask_type(gui_, SERV_ID_FIREWALL, 4); });
    const std::string registered = "(4, main gui) registered";
    const size_t before = count_of(log(), registered);
    std::vector<std::string> waiting;
    std::thread user([&] {
        waiting = as_user(65533, {build_peer, "conn", "reg", "4", "0", "conn", "reg", "4", "1", "relay", "6",
                                  "16", "2", "77", "recv", "recv"});
    });
    EXPECT_TRUE(wait_for([&] { return count_of(log(), registered) > before; }));
    std::thread two = answer_later(602, 300);
    two.join();
    root_asks.join();
    user.join();
    EXPECT_EQ(root_got, -1) << "an unstamped answer went to one of two askers";
    EXPECT_EQ(waiting.back(), "none") << "an unstamped answer went to one of two askers";
    // 65533's request expires unanswered, then nobody asks: the answer the
    // firewall worked out for 65533 is one of two requests sent since its
    // last answer, and reaches neither user.
    const auto asks = [&](uid_t uid) {
        return std::vector<std::string>{build_peer, "conn", "reg", "4", "0", "conn", "reg", "4", "1", "relay",
                                        "6", "16", "2", uid == 65533 ? "78" : "79", "recv", "recv"};
    };
    std::vector<std::string> victim_got, nobody_got_late;
    size_t seen = count_of(log(), registered);
    std::thread victim([&] { victim_got = as_user(65533, asks(65533)); });
    EXPECT_TRUE(wait_for([&] { return count_of(log(), registered) > seen; }));
    // Past the request's default time-out of two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    seen = count_of(log(), registered);
    std::thread attacker([&] { nobody_got_late = as_user(65534, asks(65534)); });
    EXPECT_TRUE(wait_for([&] { return count_of(log(), registered) > seen; }));
    std::thread three = answer_later(603, 200);
    three.join();
    victim.join();
    attacker.join();
    EXPECT_EQ(victim_got.back(), "none");
    EXPECT_EQ(nobody_got_late, (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "none", "none"}))
        << "the expired asker's answer went to the user who asked next";
    hvcservctl_disconnect(older);
}

TEST_F(HostilePeer, RootsRequestsToPerUserAgentsGoToTheConsoleUserOnly)
{
    // Both users register every per-user id; the console belongs to 65533.
    const std::string console = root_.path("/dev/console");
    fs::create_directories(root_.path("/dev"));
    const std::pair<int, bool> rows[] = {{SERV_ID_MAIN_GUI, true}, {SERV_ID_AGENT_GUI, true},
                                         {SERV_ID_KAVO_AGENT, true}, {SERV_ID_KAVO_AGENT, false}};
    for (const auto &[id, at_console] : rows) {
        SCOPED_TRACE(std::to_string(id) + (at_console ? " at the console" : " with nobody at the console"));
        {
            fs::remove(console);
            if (at_console) {
                ASSERT_EQ(mknod(console.c_str(), S_IFCHR | 0600, makedev(5, 1)), 0);
                ASSERT_EQ(chown(console.c_str(), 65533, 0), 0);
            }
            const std::string ids = std::to_string(id);
            // The console user answers whatever request comes, unstamped.
            const std::vector<std::string> steps{build_peer, "conn", "reg", ids, "0", "conn", "reg", ids, "1",
                                                 "use", "0", "recv", "use", "1", "relay", "7", "0", "2", "88",
                                                 "sleep", "300"};
            std::vector<std::string> console_got, other_got;
            const std::string registered = "(" + ids + ", " + get_servname_byid(id) + ") registered";
            const size_t before = count_of(log(), registered);
            std::thread a([&] { console_got = as_user(65533, steps); });
            std::thread b([&] { other_got = as_user(65534, steps); });
            EXPECT_TRUE(wait_for([&] { return count_of(log(), registered) >= before + 2; }));
            const int answered = ask_type(gui_, id, 3);
            a.join();
            b.join();
            EXPECT_EQ(other_got[4], "none");
            EXPECT_EQ(console_got[4], at_console ? "msg 2 77" : "none");
            EXPECT_EQ(answered, at_console ? 88 : -1);
        }
    }
    // Root's own main window heard none of root's requests.
    std::lock_guard<std::mutex> g(gui_got_.lock);
    EXPECT_TRUE(gui_got_.msgs.empty());
}

TEST_F(HostilePeer, UsersWindowsNeverDisplaceRootsAndDaemonIdsStayRoots)
{
    // nobody holds the window and agent ids before root's agent window comes.
    std::vector<std::string> got;
    std::thread squatter([&] {
        got = as_nobody(build_peer, {"conn", "reg", "4", "0", "conn", "reg", "8", "0", "conn", "reg", "2048", "0", "sleep",
                                     "1500"});
    });
    ASSERT_TRUE(wait_for([&] { return log().find("(2048, kavo agent) registered") != std::string::npos; }));
    hvcservctl_t *agent = hvcservctl_connect();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(hvcservctl_register(agent, SERV_ID_AGENT_GUI), 0) << "root's agent window";
    squatter.join();
    EXPECT_EQ(got, (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "connected", "ret 0"}));
    // The AV scanner leaves; its id is root's to take again, not nobody's.
    hvcservctl_t *av = hvcservctl_connect();
    ASSERT_NE(av, nullptr);
    ASSERT_EQ(hvcservctl_register(av, SERV_ID_AV_RTSCAN), 0);
    hvcservctl_disconnect(av);
    ASSERT_TRUE(wait_for([&] { return hvcshm_find_running_serv_by_servid(SERV_ID_AV_RTSCAN) != 0; }));
    EXPECT_EQ(as_nobody(build_peer, {"conn", "reg", "512", "0"}), (std::vector<std::string>{"connected", "ret -1"}));
    EXPECT_NE(hvcshm_find_running_serv_by_servid(SERV_ID_AV_RTSCAN), 0) << "the status file names nobody's process";
    hvcservctl_disconnect(agent);
}

TEST_F(HostilePeer, OnlyRootsDaemonsJoinTheDoNotScanList)
{
    hvc::test::AvKernel kern;
    ASSERT_TRUE(kern.ready());
    hvcservctl_t *av = hvcservctl_connect();
    ASSERT_NE(av, nullptr);
    ASSERT_EQ(hvcservctl_register(av, SERV_ID_AV_RTSCAN), 0);
    std::vector<std::string> got;
    std::thread user([&] {
        got = as_nobody(build_peer, {"conn", "reg", "64", "0", "conn", "reg", "4", "0", "pid", "sleep", "1000"});
    });
    ASSERT_TRUE(wait_for([&] { return log().find("(4, main gui) registered") != std::string::npos &&
                                      log().rfind("(4, main gui) registered") > log().find("(512, av rtscan)"); }));
    const std::string trusted = kern.trusted();
    user.join();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "ret -1");
    const std::string nobody_pid = got[4].substr(4);
    EXPECT_EQ(trusted.find("pid " + nobody_pid + ","), std::string::npos) << trusted;
    EXPECT_NE(trusted.find("pid " + std::to_string(daemon_->pid()) + ","), std::string::npos) << trusted;
    hvcservctl_disconnect(av);
}

TEST_F(HostilePeer, AdministratorsAuthorizationCountsOnlyForItsOwnUser)
{
    write_admins("65534");
    unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE];
    ASSERT_EQ(authz_issue_external_form(65534, 60, form), AUTHZ_SUCCESS);
    const std::string ref = "ExtAuthRef=b:" + hex(form, sizeof(form));
    const std::string alerts = root_.path(HVCALERTDB_PATH);
    root_.write(support + "/Logs/other.log", "old\n");
    // Another user presents nobody's authorization: refused, nothing changes.
    const auto before = snapshot(root_.root(), log_path());
    EXPECT_EQ(as_user(65533, {build_peer, "conn", "tool", "8", ref, "tool", "7", ref, "conn", "reg", "1", "0", ref}),
              (std::vector<std::string>{"connected", "ret -1", "ret -1", "connected", "ret -1"}));
    EXPECT_EQ(snapshot(root_.root(), log_path()), before);
    // nobody with its own: the privileged tools run.
    EXPECT_EQ(as_nobody(build_peer, {"conn", "tool", "8", ref, "tool", "7", ref, "tool", "18", ref, "conn", "reg", "1", "0", ref}),
              (std::vector<std::string>{"connected", "ret 0", "ret 0", "ret 0", "connected", "ret 0"}));
    EXPECT_FALSE(fs::exists(root_.path(support + "/Logs/other.log")));
    ASSERT_EQ(hvcalertdb_open(), 0);
    EXPECT_EQ(hvcalertdb_get_all_count(), 0);
    hvcalertdb_force_close();
    // An administrator's registration of a daemon's id is not root's: not
    // in the status file.
    EXPECT_NE(hvcshm_find_running_serv_by_servid(SERV_ID_WEBFILTER), 0);
}

TEST_F(HostilePeer, ScanLogMovesOnlyFromTheDataFolderWhateverALinkSays)
{
    // A root 0600 file, and nobody's folder whose link flips between the
    // user's folder and a root-only folder while root's service and nobody
    // ask to finish a scan log through it.
    const std::string secret_dir = root_.path("/var/root-only");
    fs::create_directories(secret_dir);
    chmod(secret_dir.c_str(), 0700);
    root_.write("/var/root-only/scan.log", "root's secret\n");
    chmod(root_.path("/var/root-only/scan.log").c_str(), 0600);
    const std::string home = root_.path("/Users/nobody");
    fs::create_directories(home + "/mine");
    root_.write("/Users/nobody/mine/scan.log", "user's\n");
    for (const std::string &p : {home, home + "/mine", home + "/mine/scan.log"})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
        for (int i = 0; flipping && i < 20000; ++i) {
            const std::string tmp = home + "/link.tmp";
            fs::remove(tmp);
            fs::create_symlink(i % 2 ? secret_dir : home + "/mine", tmp);
            rename(tmp.c_str(), (home + "/link").c_str());
        }
    });
    const std::string through = home + "/link/scan.log";
    std::vector<std::string> steps{"conn"};
    // Fewer than would have the user cut off.
    for (int i = 0; i < 10; ++i)
        steps.insert(steps.end(), {"tool", "17", "LogFile=s:" + through});
    const auto got = as_nobody(build_peer, steps);
    msg_ptr args(gmsg_create(0, 0));
    gmsg_add_str(args.get(), "LogFile", through.c_str());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(hvcservctl_run_tool(gui_, 17, args.get()), 0);
    flipping = false;
    flipper.join();
    EXPECT_EQ(got.front(), "connected");
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i], "ret -1");
    EXPECT_EQ(root_.read("/var/root-only/scan.log").value_or("<moved>"), "root's secret\n");
    EXPECT_EQ(root_.read("/Users/nobody/mine/scan.log").value_or("<moved>"), "user's\n");
    for (const auto &e : fs::directory_iterator(root_.logs_dir()))
        EXPECT_EQ(e.path().filename().string().rfind("avlog_", 0), std::string::npos) << e.path();
    // A scan log of the data folder moves, by name or by its path there.
    root_.write(support + "/data/scan-1.log", "one\n");
    root_.write(support + "/data/scan-2.log", "two\n");
    for (const std::string &name : {std::string("scan-1.log"), root_.path(support + "/data/scan-2.log")}) {
        msg_ptr a(gmsg_create(0, 0));
        gmsg_add_str(a.get(), "LogFile", name.c_str());
        EXPECT_EQ(hvcservctl_run_tool(gui_, 17, a.get()), 0);
    }
    EXPECT_EQ(root_.read(support + "/Logs/avlog_scan-1.log").value_or(""), "one\n");
    EXPECT_EQ(root_.read(support + "/Logs/avlog_scan-2.log").value_or(""), "two\n");
    EXPECT_FALSE(fs::exists(root_.path(support + "/data/scan-1.log")));
}

TEST_F(HostilePeer, ImportOfAFifoLeavesNoThreadTerminalOrProcess)
{
    write_admins("65534");
    unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE];
    ASSERT_EQ(authz_issue_external_form(65534, 60, form), AUTHZ_SUCCESS);
    const std::string ref = "ExtAuthRef=b:" + hex(form, sizeof(form));
    const std::string fifo = root_.path("/Users/nobody/conf.fifo");
    fs::create_directories(root_.path("/Users/nobody"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(chown(fifo.c_str(), 65534, 65534), 0);
    fs::create_symlink(mactools + "hxconfig", root_.path(support + "/bin/hxconfig"));
    const auto threads = [&] { return count_entries("/proc/" + std::to_string(daemon_->pid()) + "/task"); };
    const size_t threads_before = threads();
    std::vector<std::string> steps{"conn"};
    for (int i = 0; i < 10; ++i)
        steps.insert(steps.end(), {"tool", "2", "Filename=s:" + fifo, ref, "sleep", "50"});
    const auto got = as_nobody(build_peer, steps);
    EXPECT_EQ(got.size(), 11u);
    EXPECT_TRUE(wait_for([&] { return threads() == threads_before; })) << threads();
    EXPECT_TRUE(wait_for([&] { return hvc::test::children_of(daemon_->pid()).empty(); }));
    EXPECT_EQ(count_entries_named("/proc/" + std::to_string(daemon_->pid()) + "/fd", "/dev/ptmx"), 0u);
    EXPECT_NE(log().find("not a regular file"), std::string::npos);
}

TEST_F(HostilePeer, AFloodOfRefusedRequestsNeitherWipesTheLogNorHoldsTheDaemon)
{
    ASSERT_NE(log().find("Service controller started"), std::string::npos);
    const double cpu_before = cpu_seconds(daemon_->pid());
    // 64 connections of nobody, each sending refused requests as fast as it
    // can; the daemon cuts each off after a few.
    std::vector<std::thread> floods;
    for (int t = 0; t < 4; ++t)
        floods.emplace_back([&] {
            std::vector<std::string> steps;
            for (int c = 0; c < 16; ++c) {
                steps.push_back("conn");
                for (int i = 0; i < 200; ++i)
                    steps.insert(steps.end(), {"send", "1", "13"});
            }
            as_nobody(build_peer, steps);
        });
    for (auto &f : floods)
        f.join();
    // A peer is cut off at its 16th refusal.
    std::vector<std::string> steps{"conn"};
    std::vector<std::string> want{"connected"};
    for (int i = 0; i < 16; ++i) {
        steps.insert(steps.end(), {"tool", "8"});
        want.push_back("ret -1");
    }
    steps.insert(steps.end(), {"tool", "8"});
    auto got = as_nobody(build_peer, steps);
    ASSERT_EQ(got.size(), want.size() + 1);
    // The 17th is not served: the daemon has closed the connection, which
    // the peer sees on its send or, when the send came first, as no reply.
    EXPECT_TRUE(got.back() == "sendfail" || got.back() == "none") << got.back();
    got.pop_back();
    EXPECT_EQ(got, want);
    const double used = cpu_seconds(daemon_->pid()) - cpu_before;
    EXPECT_LT(used, 2.0) << "the daemon spent its time on refusals";
    EXPECT_NE(log().find("Service controller started"), std::string::npos) << "the start line is gone";
    EXPECT_LT(fs::file_size(log_path()), 200000u);
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0) << "root is still served";
}

TEST_F(HostilePeer, LoopsOfForkingToolsAndConnectionsKeepTheLogBoundedAndItsStartLine)
{
    // Refused restores, cullage requests and connections that close at
    // once, as fast as nobody can send them.
    std::vector<std::thread> loops;
    loops.emplace_back([&] {
        std::vector<std::string> steps;
        for (int c = 0; c < 100; ++c) {
            steps.push_back("conn");
            for (int i = 0; i < 15; ++i)
                steps.insert(steps.end(), {"tool", "11", "FileName=s:doc.txt.0"});
        }
        as_nobody(build_peer, steps);
    });
    loops.emplace_back([&] {
        std::vector<std::string> steps{"conn"};
        for (int i = 0; i < 300; ++i)
            steps.insert(steps.end(), {"tool", "15"});
        as_nobody(build_peer, steps);
    });
    loops.emplace_back([&] {
        std::vector<std::string> steps;
        for (int i = 0; i < 60; ++i)
            steps.push_back("conn");
        for (int round = 0; round < 5; ++round)
            as_nobody(build_peer, steps);
    });
    size_t most_children = 0;
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            most_children = std::max(most_children, hvc::test::children_of(daemon_->pid()).size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto &l : loops)
        l.join();
    done = true;
    watch.join();
    EXPECT_LE(most_children, 2u) << "more than one child per tool for one user";
    const std::string text = log();
    EXPECT_NE(text.find("Service controller started"), std::string::npos) << "the start line is gone";
    EXPECT_LT(fs::file_size(log_path()), 200000u);
    EXPECT_FALSE(fs::exists(log_path() + HVCC_LOG_OLDER_SUFFIX)) << "a user's loop rotated the log";
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0) << "root is still served";
}

// Lines a user's tool requests cause while the program they start still
// runs are that user's lines too: held to the same per-user allowance.
TEST_F(HostilePeer, ToolRequestsWhileTheProgramStillRunsAreHeldToTheUsersAllowance)
{
    root_.write(support + "/bin/fmon", "#!/bin/sh\nsleep 3\n");
    chmod(root_.path(support + "/bin/fmon").c_str(), 0755);
    std::vector<std::string> steps{"conn"};
    for (int i = 0; i < 3000; ++i)
        steps.insert(steps.end(), {"tool", "9", "ScanType=i:1"});
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = as_nobody(build_peer, steps);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(std::count(out.begin(), out.end(), std::string("ret 0")), 3000);
    const std::string text = log();
    EXPECT_NE(text.find("Service controller started"), std::string::npos) << "the start line is gone";
    // The allowance for the time taken, a second either side, and the
    // count lines that summarise what was dropped.
    const auto allowance = static_cast<size_t>((secs + 2) * HVCC_LOG_UID_LINES_PER_SECOND);
    EXPECT_LE(count_of(text, "still runs, not started again"), allowance);
    EXPECT_FALSE(fs::exists(log_path() + HVCC_LOG_OLDER_SUFFIX)) << "a user's requests rotated the log";
    // The scanner stand-in ends before the daemon does.
    std::this_thread::sleep_for(std::chrono::seconds(3));
}

// A name a user hands in reaches root's log escaped and cut.
TEST_F(HostilePeer, AUsersTextInTheLogCannotTurnALineAroundOrFillIt)
{
    const std::string name = "invoice\xE2\x80\xAEtxt.exe" + std::string(4000, 'A');
    as_nobody(build_peer, {"conn", "tool", "11", "FileName=s:" + name});
    const std::string text = log();
    ASSERT_NE(text.find("invoice\\u202etxt.exe"), std::string::npos) << "the refusal is not told";
    EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos);
    size_t longest = 0;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        longest = std::max(longest, end - at);
    EXPECT_LT(longest, 1024u);
}

// A log file the daemon did not make, at its start: moved aside whole, and
// the daemon's lines go to its own new file.
TEST(ServctlPlantedLog, AFileTheDaemonDidNotMakeIsMovedAside)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    hvc::test::ProcsLock procs{false};
    MacRoot root;
    const std::string log = root.logs_dir() + "/servctl.log";
    root.write(support + "/Logs/servctl.log", "nobody's history\n");
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir((log + HVCC_LOG_OLDER_SUFFIX).c_str(), 0755), 0);
    auto daemon = std::make_unique<Daemon>(std::vector<std::string>{"-f", "-l", "2"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(root.path("/var/run/hvcservctl.sock")); }));
    hvcservctl_t *svc = nullptr;
    ASSERT_TRUE(wait_for([&] { return (svc = hvcservctl_connect()) != nullptr; }));
    ASSERT_EQ(hvcservctl_register(svc, SERV_ID_MAIN_GUI), 0);
    hvcservctl_disconnect(svc);
    EXPECT_EQ(daemon->wait(), 0);
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = root.read(support + "/Logs/servctl.log").value_or("");
    EXPECT_EQ(text.find("nobody's history"), std::string::npos);
    EXPECT_NE(text.find("moved aside"), std::string::npos) << text;
    EXPECT_NE(text.find("Service controller started"), std::string::npos);
    size_t aside = 0;
    for (const auto &e : fs::directory_iterator(root.logs_dir()))
        aside += e.path().filename().string().find(".aside-") != std::string::npos;
    EXPECT_EQ(aside, 2u) << "the other user's file and the folder";
}

TEST_F(HostilePeer, APeerThatDoesNotReadDelaysNobodyAndIsCutOff)
{
    // A root service that registers as the agent GUI and never reads.
    gserv_conn_conf_t conf{};
    std::snprintf(conf.path, sizeof(conf.path), "%s", root_.path("/var/run/hvcservctl.sock").c_str());
    gserv_conn_t *mute = gserv_connect(&conf);
    ASSERT_NE(mute, nullptr);
    gmsg_t *reg = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_SERV_REG);
    gmsg_add_int(reg, SCTL_KEY_SERVID, SERV_ID_AGENT_GUI);
    gmsg_add_int(reg, SCTL_KEY_CLITYPE, SCTL_CLI_NOTIFY);
    gmsg_add_int(reg, SCTL_KEY_CLIPID, static_cast<int>(getpid()));
    ASSERT_EQ(gserv_send(mute, reg), 0);
    gmsg_release(reg);
    ASSERT_EQ(recv_ret_code_tmo(mute, 2), 0);

    // Far more than its socket and its queue hold.
    const std::string big(15000, 'b');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        gmsg_t *note = gmsg_create(SCTL_CTL_SERVMSG, 77);
        gmsg_add_str(note, "text", big.c_str());
        ASSERT_EQ(hvcservctl_send_notify(gui_, SERV_ID_AGENT_GUI, note, nullptr, 0), 0);
        gmsg_release(note);
    }
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "the daemon waited for a peer that does not read";
    EXPECT_EQ(as_nobody(build_peer, {"conn", "req", "8", "ServID=i:8"}),
              (std::vector<std::string>{"connected", "ret 0"}))
        << "the peer that does not read stays registered";
    EXPECT_NE(log().find("does not read its messages"), std::string::npos);
    gserv_disconnect(mute);
}

TEST_F(HostilePeer, OneUserCannotTakeEverySession)
{
    std::vector<std::string> steps;
    for (int i = 0; i < 70; ++i)
        steps.push_back("conn");
    steps.insert(steps.end(), {"sleep", "300", "use", "0", "req", "8", "ServID=i:4", "use", "69", "req", "8",
                               "ServID=i:4"});
    const auto answers = as_nobody(build_peer, steps);
    ASSERT_EQ(answers.size(), 72u);
    EXPECT_EQ(answers[70], "ret 1");
    EXPECT_NE(answers[71], "ret 1") << "the 70th connection of one user was served";
    EXPECT_NE(log().find("too many connections of uid 65534"), std::string::npos);
    // Root is not held to the cap.
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0);
}

} // namespace

namespace {

TEST(ServctlDescriptors, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning)
{
    hvc::test::ProcsLock procs(false);
    MacRoot root;
    fs::create_directories(root.path("/bin"));
    fs::create_symlink(launchctl_bin, root.path("/bin/launchctl"));
    // The daemon gets few descriptors: a handful of connections use them up.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low{32, saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &low);
    Daemon d({"-f", "-l", "3"});
    setrlimit(RLIMIT_NOFILE, &saved);
    hvcservctl_t *h = nullptr;
    ASSERT_TRUE(wait_for([&] { return (h = hvcservctl_connect()) != nullptr; }));
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_MAIN_GUI), 0);
    std::vector<int> socks;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", root.path("/var/run/hvcservctl.sock").c_str());
    // Connections until the daemon's descriptors are gone and its backlog
    // holds connections it cannot take.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (socks.size() < 60 && std::chrono::steady_clock::now() < until) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            socks.push_back(fd);
        } else {
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // (The daemon's own log line about it is lost too: writing it needs a
    // descriptor.)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = cpu_seconds(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = cpu_seconds(d.pid()) - before;
    EXPECT_LT(used, 0.5) << "the daemon spun on a listening socket it could not accept from";
    for (int fd : socks)
        close(fd);
    // Once descriptors are free again, new peers are served.
    hvcservctl_t *later = nullptr;
    ASSERT_TRUE(wait_for([&] { return (later = hvcservctl_connect()) != nullptr; }));
    EXPECT_EQ(hvcservctl_run_tool(h, 4711, nullptr), 0);
    hvcservctl_disconnect(later);
    hvcservctl_disconnect(h);
    EXPECT_EQ(d.wait(), 0);
}

} // namespace

namespace {

// The path checks root's programs make on what others can touch: a file of
// root's in root's folders, and the walk from "/" that follows only root's
// own links.
TEST(RootPaths, OnlyRootsFilesInRootsFoldersCount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the files are root's";
    MacRoot root;
    struct row {
        const char *name;
        std::string path;
        std::function<void(const std::string &)> spoil;
        bool owned;
    };
    const std::vector<row> rows = {
        {"program in the program folder", support + "/bin/fmon", {}, true},
        {"bundle in /Applications", "/Applications/Halvicorder.app/Contents/MacOS/Halvicorder", {}, true},
        {"group-writable program", support + "/bin/vulscan", [](const std::string &p) { chmod(p.c_str(), 0775); }, false},
        {"program of another user", support + "/bin/hvcupdate",
         [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); }, false},
        {"folder writable by others", "/Applications/Open.app/Contents/MacOS/Open",
         [&](const std::string &) { chmod(root.path("/Applications/Open.app/Contents").c_str(), 0777); }, false},
        {"sticky folder writable by others", "/Applications/Sticky.app/Contents/MacOS/Sticky",
         [&](const std::string &) { chmod(root.path("/Applications/Sticky.app/Contents").c_str(), 01777); }, true},
        {"folder of another user", "/Applications/Bob.app/Contents/MacOS/Bob",
         [&](const std::string &) { ASSERT_EQ(chown(root.path("/Applications/Bob.app").c_str(), 65534, 65534), 0); },
         false},
        {"a link to a root file", "/Applications/Link.app/Contents/MacOS/Link",
         [&](const std::string &p) {
             fs::remove(p);
             fs::create_symlink(root.path(support + "/bin/fmon"), p);
         },
         false},
    };
    fs::permissions(root.root(), fs::perms(0755));
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        root.write(r.path, "#!/bin/sh\n");
        const std::string file = root.path(r.path);
        chmod(file.c_str(), 0755);
        if (r.spoil)
            r.spoil(file);
        EXPECT_EQ(hvc_root_owned_path(file.c_str()), r.owned ? 1 : 0);
    }
}

// A tool's child is a copy of the daemon, with every window's unsent
// output. Whether another user's quarantine check (tool 15) or the window's
// own restore (tool 11) forks it, the child writes to no window: a slow
// window's stream stays as the daemon sends it, every note once and in
// order, and the tool's message or answer once.
TEST_F(HostilePeer, ToolChildrenLeaveAWindowsStreamWhole)
{
    // Entries enough that the check's scan outlasts the window's pause.
    const std::string q = root_.path(support + "/data/quarantine/");
    for (int i = 0; i < 100000; ++i) {
        const int fd = ::open((q + "f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    constexpr uid_t window_uid = 65533;
    const std::string home = root_.path("/Users/slow");
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), window_uid, window_uid), 0);
    struct row {
        const char *name;
        bool own_restore; // else nobody's quarantine check
        const char *answer;
        size_t least, most;
    };
    // The check last: its message to every main window comes when its scan
    // ends, which may be after the window has gone.
    const std::vector<row> rows{
        {"the window's own restore", true, "ret 0", 1, 1},
        {"another user's quarantine check", false, "msg 2 31", 0, 1},
    };
    constexpr int sent = 34;
    constexpr int first_type = 100;
    // More than the slow window's socket takes at once.
    const std::vector<unsigned char> blob(8000, 'x');
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> window{build_peer, "conn", "reg", "4", "0", "sleep", "1500"};
        if (r.own_restore) {
            root_.write("/Users/slow/mine", "the window's own");
            const std::string mine = home + "/mine";
            ASSERT_EQ(chown(mine.c_str(), window_uid, window_uid), 0);
            char qname[1024] = {};
            ASSERT_EQ(quart_file(q.c_str(), mine.c_str(), "Test.Virus", qname), 0);
            fs::remove(mine);
            window.insert(window.end(), {"tool", "11", "FileName=s:" + fs::path(qname).filename().string(),
                                         "DestDir=s:" + home});
        }
        for (int i = 0; i < sent + 2; ++i)
            window.push_back("recv");
        const size_t registered = count_of(log(), "(4, main gui) registered successfully");
        std::vector<std::string> got;
        std::thread reader([&] { got = as_user(window_uid, window); });
        // The notes go once the window is there, while it sleeps.
        EXPECT_TRUE(wait_for([&] { return count_of(log(), "(4, main gui) registered successfully") > registered; },
                             10000));
        for (int i = 0; i < sent; ++i) {
            msg_ptr note(gmsg_create(SCTL_CTL_SERVMSG, static_cast<uint32_t>(first_type + i)));
            gmsg_add_bin(note.get(), "Blob", blob.data(), static_cast<int>(blob.size()));
            EXPECT_EQ(hvcservctl_send_notify(gui_, SERV_ID_MAIN_GUI, note.get(), nullptr, 0), 0);
        }
        if (!r.own_restore) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            as_nobody(build_peer, {"conn", "tool", "15"});
        }
        reader.join();
        std::vector<int> notes;
        size_t answers = 0;
        std::vector<std::string> other;
        std::string seen;
        for (size_t i = 2; i < got.size(); ++i) {
            const std::string &g = got[i];
            seen += g + "|";
            int type = 0;
            if (g == r.answer)
                ++answers;
            else if (std::sscanf(g.c_str(), "msg 2 %d", &type) == 1 && type >= first_type && type < first_type + sent)
                notes.push_back(type);
            else if (g != "none")
                other.push_back(g);
        }
        std::vector<int> expected(sent);
        for (int i = 0; i < sent; ++i)
            expected[static_cast<size_t>(i)] = first_type + i;
        const std::string cut = log().find("does not read its messages") != std::string::npos
                                    ? " (the daemon cut a peer off as one that does not read)"
                                    : "";
        EXPECT_EQ(notes, expected) << seen << cut;
        EXPECT_GE(answers, r.least) << seen << cut;
        EXPECT_LE(answers, r.most) << seen << cut;
        EXPECT_TRUE(other.empty()) << seen << cut;
        ASSERT_TRUE(wait_for([&] { return servctl_running(SERV_ID_MAIN_GUI) == 1; }));
    }
    EXPECT_EQ(root_.read("/Users/slow/mine").value_or(""), "the window's own");
}

// A start of services is answered when launchctl is done, however long it
// takes within the daemon's limit; the caller's other requests on the same
// handle are answered meanwhile.
TEST_F(HostilePeer, AStartIsAnsweredWhenItIsDone)
{
    const std::string calls = root_.path("/var/run/launchctl-calls");
    const std::string slow = root_.path("/bin/slowlaunchctl");
    root_.write("/bin/slowlaunchctl", "#!/bin/sh\nsleep 1.5\necho \"$1\" >> '" + calls + "'\nexec " + launchctl_bin +
                                          " \"$@\"\n");
    chmod(slow.c_str(), 0755);
    fs::remove(root_.path("/bin/launchctl"));
    fs::create_symlink(slow, root_.path("/bin/launchctl"));
    int started = -9;
    std::string done_calls;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread start([&] {
        started = hvcservctl_start_serv(gui_, SERV_ID_ENDPOINT_CONTROL);
        done_calls = root_.read("/var/run/launchctl-calls").value_or("");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(2500))
        << "the start's wait held the handle";
    start.join();
    EXPECT_EQ(started, 0) << "reported failed while the start went on";
    EXPECT_EQ(done_calls, "load\nstart\n") << "answered before launchctl was done";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(hvcservctl_dropped_frames(gui_), 0u);
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0);
}

TEST(RootPaths, TheWalkFollowsOnlyRootsOwnLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the links are root's and nobody's";
    MacRoot root;
    fs::permissions(root.root(), fs::perms(0755));
    root.write("/private/etc/hosts", "hosts\n");
    root.write("/Users/nobody/own.txt", "own\n");
    fs::create_symlink("private/etc", root.path("/etc"));          // root's, in root's folder
    fs::create_symlink(root.path("/private/etc"), root.path("/Users/nobody/etc"));
    ASSERT_EQ(chown(root.path("/Users/nobody").c_str(), 65534, 65534), 0);
    fs::create_directories(root.path("/tmp"));
    chmod(root.path("/tmp").c_str(), 01777);
    fs::create_symlink(root.path("/private/etc"), root.path("/tmp/etc")); // root's, in a folder others write
    struct row {
        std::string path;
        bool opens;
    };
    const std::vector<row> rows = {
        {"/etc/hosts", true},
        {"/private/etc/hosts", true},
        {"/Users/nobody/own.txt", true},
        {"/Users/nobody/etc/hosts", false},
        {"/tmp/etc/hosts", false},
        {"/private/../private/etc/hosts", true},
        {"/Users/nobody/etc", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        const int fd = hvc_walk_open(root.path(r.path).c_str(), O_RDONLY, 0);
        EXPECT_EQ(fd >= 0, r.opens) << std::strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    char name[256];
    const int dir = hvc_walk_open_parent(root.path("/etc/hosts").c_str(), name, sizeof(name));
    ASSERT_GE(dir, 0);
    EXPECT_STREQ(name, "hosts");
    struct stat st {};
    EXPECT_EQ(fstatat(dir, name, &st, 0), 0);
    close(dir);
    EXPECT_LT(hvc_walk_open_parent(root.path("/Users/nobody/etc/hosts").c_str(), name, sizeof(name)), 0);
    EXPECT_LT(hvc_walk_open("relative/path", O_RDONLY, 0), 0);
}

} // namespace

namespace {

// One user's flood while root's window asks the daemon over and over and
// another user's window listens.
struct flood {
    const char *name;
    // A launchctl that takes this long per call (0: the test bed's own).
    int launchctl_ms;
    int lasts_ms;                   // about how long the flood takes
    std::vector<std::string> steps; // nobody's, after "conn"
    const char *refusal;            // the answer most of them get
    size_t least_refused;
    size_t most_answered_ok;
    size_t most_to_each_window; // messages root's and 65533's windows get
};

} // namespace

TEST_F(HostilePeer, OneUsersFloodNeitherHoldsTheDaemonNorReachesOtherWindowsUnbounded)
{
    const auto repeat = [](int n, std::vector<std::string> one) {
        std::vector<std::string> steps;
        for (int i = 0; i < n; ++i)
            steps.insert(steps.end(), one.begin(), one.end());
        return steps;
    };
    const auto pipelined_starts = [&] {
        // Sent at once, the answers read when launchctl has had its time.
        auto steps = repeat(40, {"send", "1", "5", "ServID=i:2"});
        steps.insert(steps.end(), {"sleep", "2500"});
        const auto reads = repeat(40, {"recv"});
        steps.insert(steps.end(), reads.begin(), reads.end());
        return steps;
    };
    const std::vector<flood> rows{
        {"start requests pipelined with a slow launchctl", 500, 3000, pipelined_starts(), "ret -105", 38, 2, 0},
        {"quarantine check in a loop", 0, 1500, repeat(200, {"tool", "15"}), "ret -105", 199, 1, 1},
    };
    const std::string launchctl_link = root_.path("/bin/launchctl");
    for (const flood &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(launchctl_link);
        if (row.launchctl_ms > 0) {
            const std::string slow = root_.path("/bin/slowlaunchctl");
            root_.write("/bin/slowlaunchctl", "#!/bin/sh\nsleep " + std::to_string(row.launchctl_ms / 1000.0) +
                                                  "\nexec " + launchctl_bin + " \"$@\"\n");
            chmod(slow.c_str(), 0755);
            fs::create_symlink(slow, launchctl_link);
        } else {
            fs::create_symlink(launchctl_bin, launchctl_link);
        }
        {
            std::lock_guard<std::mutex> g(gui_got_.lock);
            gui_got_.msgs.clear();
        }
        std::atomic<bool> done{false};
        std::vector<std::string> other_read;
        std::thread other([&] {
            // Registered before the flood, read after it.
            std::vector<std::string> steps{build_peer, "conn", "reg", "4", "0", "sleep",
                                           std::to_string(row.lasts_ms + 300)};
            for (size_t i = 0; i <= row.most_to_each_window; ++i)
                steps.push_back("recv");
            other_read = as_user(65533, steps);
        });
        std::vector<std::string> got;
        std::thread attacker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::vector<std::string> steps{"conn"};
            steps.insert(steps.end(), row.steps.begin(), row.steps.end());
            got = as_nobody(build_peer, steps);
            done = true;
        });
        double worst = 0;
        int asked = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (!done || asked < 2) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0);
            worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            ++asked;
        }
        attacker.join();
        other.join();
        EXPECT_LT(worst, 1.0) << "one user's requests held root's";
        EXPECT_GE(static_cast<size_t>(std::count(got.begin(), got.end(), std::string(row.refusal))),
                  row.least_refused);
        EXPECT_LE(static_cast<size_t>(std::count(got.begin(), got.end(), std::string("ret 0"))),
                  row.most_answered_ok);
        EXPECT_LE(static_cast<size_t>(std::count_if(other_read.begin(), other_read.end(),
                                                    [](const std::string &l) { return l.starts_with("msg"); })),
                  row.most_to_each_window);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard<std::mutex> g(gui_got_.lock);
            EXPECT_LE(gui_got_.msgs.size(), row.most_to_each_window);
        }
    }
    EXPECT_TRUE(daemon_alive());
}

// Users flooding one root service with relays use up their own shares of
// it, never another user's: the third user's relays all arrive.
TEST_F(HostilePeer, UsersFloodingAServiceLeaveAnotherUsersRelaysToIt)
{
    struct row {
        const char *name;
        std::vector<uid_t> flooders;
    };
    const std::vector<row> rows{{"nobody else relays", {}}, {"three users flood it", {65534, 65532, 65531}}};
    const std::string mask = std::to_string(SERV_ID_WEBFILTER);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        root_filter filter;
        ASSERT_NE(filter.state.self, nullptr);
        std::vector<std::thread> floods;
        for (const uid_t uid : r.flooders) {
            floods.emplace_back([&, uid] {
                std::vector<std::string> steps{build_peer, "conn", "reg", "4", "0"};
                for (int i = 0; i < 200; ++i)
                    steps.insert(steps.end(), {"relay", "2", mask, "2", "77", "sleep", "10"});
                as_user(uid, steps);
            });
        }
        // From the user's own window, as every relay comes.
        std::vector<std::string> steps{build_peer, "conn", "reg", "4", "0", "sleep", "500"};
        for (int i = 0; i < 5; ++i)
            steps.insert(steps.end(), {"relay", "2", mask, "2", "77", "sleep", "100"});
        steps.insert(steps.end(), {"sleep", "300"});
        as_user(65533, steps);
        for (auto &f : floods)
            f.join();
        std::lock_guard<std::mutex> g(filter.state.lock);
        EXPECT_EQ(std::count(filter.state.askers.begin(), filter.state.askers.end(), 65533u), 5);
    }
}
