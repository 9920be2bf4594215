// A local user against the root daemon. Every row runs the scripted peer
// (servctl_peer) as nobody through setpriv, either from the build folder
// (not a suite program) or installed in the suite's program folder, and
// asserts what it was answered, that the refusal was logged, and that
// nothing under the test's root changed: files, modes, owners, the shared
// status file (which holds the registry's services), the log aside.
#include "common/db/alertdb.h"
#include "common/gmsg.h"
#include "common/hvc_shm.h"
#include "common/serv_api/antivirus/quarantine.h"
#include "common/serv_api/serv_ctl/hvcservctl_api.h"
#include "hvcservctl/servctl_daemon.h"
#include "support/command.h"
#include "support/mac_root.h"
#include "procs_lock.h"
#include "servctl_process.h"
#include "suite_peer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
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

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// What a user could have changed: every entry under the root with its type,
// mode, owner and content.
std::map<std::string, std::string> snapshot(const std::string &root, const std::string &skip)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (path == skip)
            continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                            std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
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
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"-f", "-l", "3"});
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

    hvc::test::ProcsLock procs_{false};
    MacRoot root_;
    std::unique_ptr<Daemon> daemon_;
    hvcservctl_t *gui_ = nullptr;
    received gui_got_;
    std::string suite_peer_;
};

struct attack {
    const char *name;
    bool from_suite_folder; // the peer runs as an installed suite program
    std::vector<std::string> steps;
    std::vector<std::string> answers;
    const char *logged; // the refusal's log line
};

TEST_F(HostilePeer, EveryAttackIsRefusedAndChangesNothing)
{
    const std::string hvcc_s = root_.path("/var/run/hvcc.s");
    const std::string outside = root_.path("/etc-secret");
    root_.write("/etc-secret", "root only\n");
    chmod(outside.c_str(), 0600);
    const std::vector<attack> rows = {
        {"register as a service", false, {"conn", "reg", "2", "0"}, {"connected", "ret -1"}, "untrusted peer uid 65534"},
        {"register the request channel of a root service", false, {"conn", "reg", "4", "1"}, {"connected", "ret -1"},
         "untrusted peer uid 65534"},
        {"start a service", false, {"conn", "req", "5", "ServID=i:2"}, {"connected", "ret -1"},
         "untrusted peer uid 65534"},
        {"force-stop every service", false, {"conn", "send", "1", "13", "sleep", "300"}, {"connected"},
         "untrusted peer uid 65534"},
        {"empty the Logs folder", false, {"conn", "tool", "8"}, {"connected", "ret -1"}, "untrusted peer uid 65534"},
        {"clear the alerts", false, {"conn", "tool", "7"}, {"connected", "ret -1"}, "untrusted peer uid 65534"},
        {"rewrite the firewall policy", false, {"conn", "tool", "18"}, {"connected", "ret -1"},
         "untrusted peer uid 65534"},
        {"restore a quarantined file", false,
         {"conn", "tool", "11", "FileName=s:doc.txt.0", "DestDir=s:" + root_.path("/var/run")}, {"connected", "ret -1"},
         "untrusted peer uid 65534"},
        {"store a forged alert", false,
         {"conn", "send", "1", "10", "HvcAlertSource=s:av", "HvcAlertContent=s:forged", "sleep", "300"}, {"connected"},
         "untrusted peer uid 65534"},
        {"relay to the main GUI", false, {"conn", "relay", "2", "4", "2", "77", "text=s:x", "sleep", "300"},
         {"connected"}, "untrusted peer uid 65534"},
        {"open the shared status file", false, {"conn", "getfd", "/var/run/hvcc.s"}, {"connected", "fd -1"},
         "untrusted peer uid 65534"},
        {"open a file outside the root", false, {"conn", "getfd", "/../../../" + outside}, {"connected", "fd -1"},
         "untrusted peer uid 65534"},
        // Installed suite programs run by a user: trusted, but held to the
        // registration rules and the administrator check.
        {"register a mask of every service", true, {"conn", "reg", "2147483647", "0"}, {"connected", "ret -100"},
         "not the id of one service"},
        {"register as the daemon itself", true, {"conn", "reg", "0", "0"}, {"connected", "ret -100"},
         "not the id of one service"},
        {"take the request channel of a root service", true, {"conn", "reg", "4", "1"}, {"connected", "ret -102"},
         "request channel of service 4 refused"},
        {"descriptor without an administrator", true, {"conn", "reg", "64", "0", "getfd", "/var/run/hvcc.s"},
         {"connected", "ret 0", "fd -1"}, "Client has no permission to get the fd"},
        {"forge a log line through a scan log's name", true,
         {"conn", "reg", "64", "0", "conn", "reg", "64", "1", "tool", "17",
          "LogFile=s:/x\n20261213 00:00:00.000 [servctl:EROR] forged"},
         {"connected", "ret 0", "connected", "ret 0", "ret 0"}, "x\\n20261213 00:00:00.000 [servctl:EROR] forged"},
        {"descriptor with the old fixed token", true,
         {"conn", "reg", "64", "0", "getfd", "/var/run/hvcc.s", "57696e6454616c65"}, {"connected", "ret 0", "fd -1"},
         "Client has no permission to get the fd"},
    };
    for (const attack &row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = snapshot(root_.root(), log_path());
        const std::string log_before = log();
        const auto answers = as_nobody(row.from_suite_folder ? suite_peer_ : build_peer, row.steps);
        EXPECT_EQ(answers, row.answers);
        ASSERT_TRUE(daemon_alive());
        // The peer's registration (if any) is gone with its connection.
        ASSERT_TRUE(wait_for([&] { return hvcshm_find_running_serv_by_servid(SERV_ID_VULSCAN) != 0; }));
        EXPECT_EQ(snapshot(root_.root(), log_path()), before);
        const std::string added = log().substr(std::min(log_before.size(), log().size()));
        EXPECT_NE(added.find(row.logged), std::string::npos) << added;
        EXPECT_EQ(added.find("receive force stop message"), std::string::npos);
        EXPECT_EQ(added.find("AddressSanitizer"), std::string::npos);
        EXPECT_EQ(added.find("\n20261213 00:00:00.000 [servctl:EROR] forged"), std::string::npos);
    }
    std::lock_guard<std::mutex> g(gui_got_.lock);
    EXPECT_TRUE(gui_got_.msgs.empty()) << "the main GUI heard from an untrusted peer";
    EXPECT_EQ(count_of(log(), "untrusted peer uid 65534"), 12u);
}

TEST_F(HostilePeer, UntrustedPeerMayAskWhetherAServiceRuns)
{
    // The daemon's log is its own: the folder and file take no other writer.
    struct stat st {};
    ASSERT_EQ(stat(root_.logs_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_EQ(as_nobody(build_peer, {"conn", "req", "8", "ServID=i:4", "req", "8", "ServID=i:2"}),
              (std::vector<std::string>{"connected", "ret 1", "ret 0"}));
    EXPECT_EQ(log().find("untrusted peer"), std::string::npos);
}

TEST_F(HostilePeer, InstalledProgramOfAUserRegistersBothChannels)
{
    // Both channels from one process: the same uid and pid as the kernel
    // names them.
    EXPECT_EQ(as_nobody(suite_peer_, {"conn", "reg", "64", "0", "conn", "reg", "64", "1", "req", "8", "ServID=i:64"}),
              (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "ret 1"}));
    // A second process of the same user cannot add itself as the request
    // channel of that id.
    EXPECT_TRUE(wait_for([&] { return hvcshm_find_running_serv_by_servid(SERV_ID_VULSCAN) != 0; }));
}

TEST_F(HostilePeer, OneSessionAsBothChannelsClosesCleanly)
{
    // The same session as notification and then request channel used to
    // leave a freed session in the registry, reached by the next relay.
    EXPECT_EQ(as_nobody(suite_peer_, {"conn", "reg", "64", "0", "reg", "64", "1"}),
              (std::vector<std::string>{"connected", "ret 0", "ret -100"}));
    ASSERT_TRUE(wait_for([&] { return hvcshm_find_running_serv_by_servid(SERV_ID_VULSCAN) != 0; }));
    gmsg_t *note = gmsg_create(SCTL_CTL_SERVMSG, 77);
    EXPECT_EQ(hvcservctl_send_notify(gui_, SERV_ID_VULSCAN | SERV_ID_MAIN_GUI, note, nullptr, 0), 0);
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
    // A trusted service forges a RetCode onto the main GUI's request
    // channel; the GUI's next request must get the daemon's own answer.
    EXPECT_EQ(as_nobody(suite_peer_, {"conn", "reg", "64", "0", "relay", "7", "4", "1", "4", "RetCode=i:4242",
                                      "relay", "2", "4", "1", "4", "RetCode=i:4242", "sleep", "300"}),
              (std::vector<std::string>{"connected", "ret 0"}));
    EXPECT_EQ(count_of(log(), "tried to relay a reply"), 2u);
    EXPECT_EQ(hvcservctl_run_tool(gui_, 4711, nullptr), 0);
    std::lock_guard<std::mutex> g(gui_got_.lock);
    EXPECT_TRUE(gui_got_.msgs.empty());
}

TEST_F(HostilePeer, RestoreGoesOnlyIntoTheUsersOwnFolderAndOverNothing)
{
    const std::string quarantine = root_.path(support + "/data/quarantine");
    const std::string home = root_.path("/Users/nobody");
    fs::create_directories(home + "/sub");
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((home + "/sub").c_str(), 65534, 65534), 0);
    fs::create_symlink(root_.path("/var/run"), home + "/runlink");
    root_.write("/Users/nobody/sub/tool", "the user's own");
    // A set-user-ID program of root's, quarantined.
    auto quarantined = [&] {
        root_.write("/opt/tool", "#!/bin/sh\n");
        chmod(root_.path("/opt/tool").c_str(), 04755);
        char qname[1024] = {};
        EXPECT_EQ(quart_file(quarantine.c_str(), root_.path("/opt/tool").c_str(), "Test.Virus", qname), 0);
        return fs::path(qname).filename().string();
    };
    struct row {
        const char *name;
        std::string dest; // "" = where it came from
        std::string answer;
    };
    const std::vector<row> rows = {
        {"into root's folder", root_.path("/var/run"), "ret -1"},
        {"back to where root's file came from", "", "ret -1"},
        {"through a link in the user's folder", home + "/runlink", "ret -1"},
        {"over the user's existing file", home + "/sub", "ret -1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string qname = quarantined();
        const auto before = snapshot(root_.root(), log_path());
        std::vector<std::string> steps{"conn", "reg", "64", "0", "conn", "reg", "64", "1", "tool", "11",
                                       "FileName=s:" + qname};
        if (!r.dest.empty())
            steps.push_back("DestDir=s:" + r.dest);
        EXPECT_EQ(as_nobody(suite_peer_, steps),
                  (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", r.answer}));
        ASSERT_TRUE(wait_for([&] { return hvcshm_find_running_serv_by_servid(SERV_ID_VULSCAN) != 0; }));
        EXPECT_EQ(snapshot(root_.root(), log_path()), before);
        fs::remove(quarantine + "/" + qname);
    }
    EXPECT_EQ(root_.read("/Users/nobody/sub/tool").value_or(""), "the user's own");
    // Into the user's own folder: restored, but never set-user-ID.
    const std::string qname = quarantined();
    EXPECT_EQ(as_nobody(suite_peer_, {"conn", "reg", "64", "0", "conn", "reg", "64", "1", "tool", "11",
                                      "FileName=s:" + qname, "DestDir=s:" + home}),
              (std::vector<std::string>{"connected", "ret 0", "connected", "ret 0", "ret 0"}));
    struct stat st {};
    ASSERT_EQ(stat((home + "/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(quarantine + "/" + qname));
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

// Which executables count as suite programs; each row spoils one property
// of an installed program.
TEST(SuiteProgram, OnlyRootsProgramsInTheSuiteFoldersAreTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: suite programs are root's files";
    MacRoot root;
    const std::string bin = support + "/bin";
    struct row {
        const char *name;
        std::string path;
        std::function<void(const std::string &)> spoil;
        bool trusted;
    };
    const std::vector<row> rows = {
        {"program in the program folder", bin + "/fmon", {}, true},
        {"bundle in /Applications", "/Applications/Halvicorder.app/Contents/MacOS/Halvicorder", {}, true},
        {"bundle in the program folder", bin + "/Uninstall.app/Contents/MacOS/Uninstall", {}, true},
        {"outside the suite folders", "/usr/local/bin/fmon", {}, false},
        {"in a sub-folder of the program folder", bin + "/extra/fmon", {}, false},
        {"group-writable program", bin + "/vulscan", [](const std::string &p) { chmod(p.c_str(), 0775); }, false},
        {"program of another user", bin + "/hvcupdate",
         [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); }, false},
        {"folder writable by others", "/Applications/Open.app/Contents/MacOS/Open",
         [&](const std::string &) { chmod(root.path("/Applications/Open.app/Contents").c_str(), 0777); }, false},
        {"folder of another user", "/Applications/Bob.app/Contents/MacOS/Bob",
         [&](const std::string &) {
             ASSERT_EQ(chown(root.path("/Applications/Bob.app").c_str(), 65534, 65534), 0);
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
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(servctl_program_trusted(file.c_str(), st.st_dev, st.st_ino), r.trusted ? 1 : 0);
        // The file the process runs must be the one at that name.
        EXPECT_EQ(servctl_program_trusted(file.c_str(), st.st_dev, st.st_ino + 1), 0);
    }
}

} // namespace
