// The client interface on its own: the component probes and status bits
// read from the bin folder and the stores, and the monitor thread getting
// a service back to a restarted daemon.
#include "common/gmsg.h"
#include "common/log.h"
#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/kavo/kavo_conf.h"
#include "common/serv_api/serv_ctl/hvcservctl_api.h"
#include "common/serv_api/vulscan/vulscan_conf.h"
#include "common/serv_api/webfilter/wfconf.h"
#include "support/mac_root.h"
#include "procs_lock.h"
#include "servctl_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hvc::test::MacRoot;
using hvc::test::wait_for;

const std::string support = MacRoot::support_dir;
const std::string bin_dir = support + "/bin";

// Runs body in a child process, whose probe caches start empty; the
// child's exit status (0 when every check held).
int in_child(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The stores' settings, each saved to its default file.
void save_wf(int enabled)
{
    wfconf_t *c = wfconf_create();
    c->wf_enabled = enabled;
    wfconf_save_to_file(c, wfconf_get_default_conf_file_name());
    wfconf_destroy(c);
}
void save_fw(int ips)
{
    fwconf_t *c = fwconf_create();
    c->fw_enabled = 1;
    c->fw_ips_enabled = ips;
    fwconf_save_to_file(c, fwconf_get_default_conf_file_name());
    fwconf_destroy(c);
}
void save_vul(int enabled)
{
    vulscanconf_t *c = vulscanconf_create();
    c->Enabled = enabled;
    vulscanconf_save_to_file(c, vulscanconf_get_default_conf_file_name());
    vulscanconf_destroy(c);
}
void save_av(int enabled, int rt)
{
    avconfig_t *c = avconfig_create();
    c->Enabled = enabled;
    c->RTProtectionEnabled = rt;
    avconfig_save_to_file(c, avconfig_get_default_conf_file_name());
    avconfig_destroy(c);
}
void save_kavo(int enabled)
{
    kavoconfig_t *c = kavoconfig_create();
    c->Enabled = enabled;
    kavoconfig_save_to_file(c, kavoconfig_get_default_conf_file_name());
    kavoconfig_destroy(c);
}

class ServctlClient : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_.path(bin_dir)); }

    void install(const std::string &program, bool present) const
    {
        if (present)
            root_.write(bin_dir + "/" + program, "#!/bin/sh\n");
        else
            fs::remove(root_.path(bin_dir + "/" + program));
    }

    MacRoot root_;
};

TEST_F(ServctlClient, StatusBitsComeFromTheBinFolderAndTheStores)
{
    struct status_case {
        int id;
        const char *program; // in the bin folder, or null
        std::function<void()> settings;
        int status;
    };
    const std::vector<status_case> cases = {
        {1, nullptr, [] { save_wf(0); }, 0},
        {1, "srvkagent", [] { save_wf(0); }, 2},
        {1, "srvkagent", [] { save_wf(1); }, 3},
        {1, nullptr, [] { save_wf(1); }, 1},
        {2, nullptr, {}, 3},
        {16, "hvcappfw", [] { save_fw(1); }, 3},
        {16, "hvcappfw", [] { save_fw(0); }, 2},
        {64, "vulscan", [] { save_vul(1); }, 3},
        {64, "vulscan", [] { save_vul(0); }, 2},
        {64, nullptr, [] { save_vul(1); }, 1},
        {512, "fmon", [] { save_av(1, 1); }, 3},
        {512, "fmon", [] { save_av(0, 1); }, 2},
        {512, "fmon", [] { save_av(1, 0); }, 2},
        {512, nullptr, [] { save_av(1, 1); }, 1},
        {4, "fmon", {}, 0},
        {8192, "srvkagent", {}, 0},
    };
    for (const status_case &c : cases) {
        for (const char *p : {"srvkagent", "hvcappfw", "vulscan", "fmon"})
            install(p, c.program != nullptr && std::string(c.program) == p);
        if (c.settings)
            c.settings();
        EXPECT_EQ(hvcservctl_status(c.id), c.status) << "id " << c.id << " with " << (c.program ? c.program : "nothing");
    }

    // The SSO daemon: not installed is 0 whatever its settings say.
    save_kavo(1);
    EXPECT_EQ(in_child([] { return hvcservctl_status(SERV_ID_KAVO_DAEMON) == 0 ? 0 : 1; }), 0);
    install("kavoagent_launchdaemon", true);
    EXPECT_EQ(in_child([] {
                  if (hvcservctl_status(SERV_ID_KAVO_DAEMON) != 3)
                      return 1;
                  save_kavo(0);
                  return hvcservctl_status(SERV_ID_KAVO_DAEMON) == 2 ? 0 : 2;
              }),
              0);
}

TEST_F(ServctlClient, ProbesAnswerFromTheirCacheAfterTheFirstCall)
{
    struct probe_case {
        int (*probe)();
        std::string file; // under the suite folder
    };
    const std::vector<probe_case> probes = {
        {hvcservctl_webfilter_installed, "/bin/srvkagent"}, {hvcservctl_av_installed, "/bin/fmon"},
        {hvcservctl_vul_installed, "/bin/vulscan"},        {hvcservctl_vpn_installed, "/bin/racoon"},
        {hvcservctl_kavo_installed, "/bin/kavoagent_launchdaemon"}, {hvcservctl_appfw_installed, "/bin/hvcappfw"},
        {hvcservctl_hvc_customized, "/conf/custom.plist"},
    };
    // Every other probe finds its file at first; then each file comes or
    // goes, and the answers stay.
    for (size_t i = 0; i < probes.size(); ++i)
        if (i % 2 == 0)
            root_.write(support + probes[i].file, "x");
    const int rc = in_child([&] {
        for (size_t i = 0; i < probes.size(); ++i)
            if (probes[i].probe() != (i % 2 == 0 ? 1 : 0))
                return 10 + static_cast<int>(i);
        for (size_t i = 0; i < probes.size(); ++i) {
            if (i % 2 == 0)
                fs::remove(root_.path(support + probes[i].file));
            else
                root_.write(support + probes[i].file, "x");
        }
        for (size_t i = 0; i < probes.size(); ++i)
            if (probes[i].probe() != (i % 2 == 0 ? 1 : 0))
                return 30 + static_cast<int>(i);
        if (hvcservctl_installed(SERV_ID_WEBFILTER) != 1 || hvcservctl_installed(SERV_ID_AV_RTSCAN) != 0 ||
            hvcservctl_installed(SERV_ID_FIREWALL) != 0 || hvcservctl_installed(SERV_ID_MAIN_GUI) != 1)
            return 50;
        return epctl_status() == 3 ? 0 : 51;
    });
    EXPECT_EQ(rc, 0) << "10+i: first answer of probe i wrong, 30+i: not cached, 50: installed(id), 51: epctl";
}

TEST_F(ServctlClient, VpnOnlySuiteHasNoApplicationFirewall)
{
    install("hvcappfw", true);
    root_.write(support + "/conf/custom.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>VPNOnly</key><integer>1</integer></dict></plist>\n");
    EXPECT_EQ(in_child([] { return hvcservctl_appfw_installed() == 0 && hvcservctl_installed(SERV_ID_FIREWALL) == 0 ? 0 : 1; }),
              0);
    root_.write(support + "/conf/custom.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>VPNOnly</key><integer>0</integer></dict></plist>\n");
    EXPECT_EQ(in_child([] { return hvcservctl_appfw_installed() == 1 ? 0 : 1; }), 0);
}

struct received {
    std::mutex lock;
    std::vector<std::string> texts;
};

int collect(hvcservctl_t *, int, gmsg_t *msg, void *user)
{
    auto *r = static_cast<received *>(user);
    const char *text = gmsg_get_str(msg, "text");
    std::lock_guard<std::mutex> g(r->lock);
    r->texts.emplace_back(text != nullptr ? text : "");
    return 0;
}

class ServctlReconnect : public ServctlClient {
protected:
    void SetUp() override
    {
        ServctlClient::SetUp();
        hvcc_set_root_log_file("client.log");
        hvcc_set_log_level(3);
    }

    std::unique_ptr<hvc::test::ServctlDaemonProcess> start_daemon()
    {
        fs::remove(root_.path("/var/run/hvcservctl.sock"));
        auto d = std::make_unique<hvc::test::ServctlDaemonProcess>(std::vector<std::string>{"-f", "-l", "3"});
        EXPECT_TRUE(wait_for([&] { return fs::exists(root_.path("/var/run/hvcservctl.sock")); }));
        return d;
    }

    std::string client_log() const { return root_.read(support + "/Logs/client.log").value_or(""); }
    std::string daemon_log() const { return root_.read(support + "/Logs/servctl.log").value_or(""); }

    bool heard(const std::string &text)
    {
        return wait_for([&] {
            std::lock_guard<std::mutex> g(got_.lock);
            return std::find(got_.texts.begin(), got_.texts.end(), text) != got_.texts.end();
        });
    }

    void send_text(hvcservctl_t *from, int to, const char *text)
    {
        gmsg_t *m = gmsg_create(SCTL_CTL_SERVMSG, 77);
        gmsg_add_str(m, "text", text);
        EXPECT_EQ(hvcservctl_send_notify(from, to, m, nullptr, 0), 0);
        gmsg_release(m);
    }

    hvc::test::ProcsLock procs_{false};
    received got_;
};

TEST_F(ServctlReconnect, MonitorThreadRegistersAgainWithARestartedDaemon)
{
    auto first = start_daemon();
    hvcservctl_t *scanner = hvcservctl_connect();
    hvcservctl_t *sender = hvcservctl_connect();
    ASSERT_NE(scanner, nullptr);
    ASSERT_NE(sender, nullptr);
    ASSERT_EQ(hvcservctl_register(scanner, SERV_ID_VULSCAN), 0);
    ASSERT_EQ(hvcservctl_register(sender, SERV_ID_ENDPOINT_CONTROL), 0);
    hvcservctl_set_callbak(scanner, collect, &got_);
    ASSERT_EQ(hvcservctl_start_recv(scanner), 0);
    send_text(sender, SERV_ID_VULSCAN, "before");
    EXPECT_TRUE(heard("before"));

    kill(first->pid(), SIGTERM);
    ASSERT_EQ(first->wait(), 0);
    // The scanner's monitor thread tries to reconnect a few times, a second
    // apart: the new daemon must be up by the last try.
    auto second = start_daemon();
    const std::string registered = "(64, vulscan) registered successfully";
    auto registrations = [&] {
        const std::string text = daemon_log();
        int n = 0;
        for (size_t at = text.find(registered); at != std::string::npos; at = text.find(registered, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(registrations(), 1);
    EXPECT_TRUE(wait_for([&] { return registrations() == 2; })) << client_log() << daemon_log();
    EXPECT_NE(client_log().find("hvc servctl socket error["), std::string::npos) << client_log();
    EXPECT_NE(client_log().find("], reconnecting..."), std::string::npos);
    EXPECT_EQ(hvcservctl_serv_is_running(scanner, SERV_ID_VULSCAN), 1);

    // Both channels are back: relayed messages reach the callback, and the
    // request channel is known to the daemon (an unregistered one is -102).
    ASSERT_EQ(hvcservctl_reconnect(sender), 0);
    send_text(sender, SERV_ID_VULSCAN, "after");
    EXPECT_TRUE(heard("after"));
    int fd = -1;
    EXPECT_EQ(hvcservctl_get_wfd(scanner, "/Library/Application Support/Quorvane/Halvicorder/conf/after-restart", &fd, nullptr, 0), geteuid() == 0 ? 0 : -1);
    if (fd >= 0)
        close(fd);

    hvcservctl_disconnect(sender);
    hvcservctl_disconnect(scanner);
    EXPECT_EQ(second->wait(), 0);
}

TEST_F(ServctlReconnect, MonitorThreadStopsWhenTheDaemonStaysAway)
{
    auto daemon = start_daemon();
    hvcservctl_t *h = hvcservctl_connect();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_VULSCAN), 0);
    ASSERT_EQ(hvcservctl_start_recv(h), 0);
    kill(daemon->pid(), SIGTERM);
    ASSERT_EQ(daemon->wait(), 0);
    // It tries a few times, a second apart, before it gives up.
    EXPECT_TRUE(wait_for([&] { return client_log().find("servctl client stopped") != std::string::npos; }, 10000))
        << client_log();
    EXPECT_NE(client_log().find("failed to reconnect to hvc servctl"), std::string::npos);
    EXPECT_FALSE(h->running);
    EXPECT_LT(hvcservctl_run_tool(h, 4711, nullptr), 0) << "no daemon to answer";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hvcservctl_disconnect(h), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

} // namespace

namespace {

// A reply that arrived after its request gave up is not taken for the
// answer to the next request; the daemon's end is played by the test.
// A stand-in daemon on the test root's socket: it takes a service's two
// connections and answers the request channel as each row scripts it.
class FakeDaemon {
public:
    explicit FakeDaemon(const MacRoot &root)
    {
        fs::create_directories(root.path("/var/run"));
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", root.path("/var/run/hvcservctl.sock").c_str());
        bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(listener_, 4);
    }
    ~FakeDaemon()
    {
        for (int fd : {listener_, notify_, request_})
            if (fd >= 0)
                close(fd);
    }
    void accept_both()
    {
        notify_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        request_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // The next request on the request channel; null when none came.
    gmsg_t *next_request() const
    {
        gserv_conn_t conn{request_, nullptr, nullptr, nullptr};
        return gserv_recv(&conn, 5);
    }
    void answer(int seq, int code) const
    {
        gmsg_t *r = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_RET_CODE);
        gmsg_add_int(r, SCTL_KEY_RETCODE, code);
        if (seq != 0)
            gmsg_add_int(r, SCTL_KEY_REQ_SEQ, seq);
        gserv_sendfd(request_, r);
        gmsg_release(r);
    }

    // A descriptor answer: the bare code, and the descriptor when given.
    void answer_fd(int code, int fd) const
    {
        int32_t payload = code;
        iovec iov{&payload, sizeof(payload)};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (fd >= 0) {
            mh.msg_control = control;
            mh.msg_controllen = sizeof(control);
            cmsghdr *c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        sendmsg(request_, &mh, MSG_NOSIGNAL);
    }

private:
    int listener_ = -1, notify_ = -1, request_ = -1;
};

// Descriptors of this process open on that file.
size_t open_on(const std::string &path)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); ++it)
        n += fs::read_symlink(it->path(), ec) == path;
    return n;
}

class ServctlReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::thread accepting([&] { daemon_.accept_both(); });
        handle_ = hvcservctl_connect();
        accepting.join();
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override
    {
        if (handle_ != nullptr)
            hvcservctl_disconnect(handle_);
    }
    MacRoot root_;
    FakeDaemon daemon_{root_};
    hvcservctl_t *handle_ = nullptr;
};

TEST_F(ServctlReplies, AnswersThatCameLateOrUnaskedAreDroppedAndCounted)
{
    // Answers waiting before the request goes out: unnumbered, or numbered
    // for no request of this handle.
    daemon_.answer(0, 99);
    daemon_.answer(4242, 98);
    std::thread daemon_end([&] {
        // The first request is answered after its asker gave up; the second
        // gets its own answer right after.
        gmsg_t *first = daemon_.next_request();
        ASSERT_NE(first, nullptr);
        const int late = gmsg_get_int(first, SCTL_KEY_REQ_SEQ);
        gmsg_release(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        gmsg_t *second = daemon_.next_request();
        ASSERT_NE(second, nullptr);
        EXPECT_NE(gmsg_get_int(second, SCTL_KEY_REQ_SEQ), late);
        daemon_.answer(late, 5);
        daemon_.answer(gmsg_get_int(second, SCTL_KEY_REQ_SEQ), 7);
        gmsg_release(second);
    });
    gmsg_t *ask = gmsg_create(SCTL_CTL_SERVMSG, 77);
    EXPECT_EQ(hvcservctl_send_request_tmo(handle_, SERV_ID_WEBFILTER, ask, nullptr, 0, 1), nullptr);
    gmsg_release(ask);
    EXPECT_EQ(hvcservctl_run_tool(handle_, 4711, nullptr), 7) << "the late answer taken as the next call's";
    daemon_end.join();
    EXPECT_EQ(hvcservctl_dropped_frames(handle_), 3u);
}

TEST_F(ServctlReplies, TwoThreadsWaitingAtOnceEachGetTheirOwn)
{
    std::thread daemon_end([&] {
        // Both requests are in before either is answered, and the answers
        // come in the other order.
        gmsg_t *a = daemon_.next_request();
        gmsg_t *b = daemon_.next_request();
        ASSERT_TRUE(a != nullptr && b != nullptr);
        for (gmsg_t *m : {b, a}) {
            daemon_.answer(gmsg_get_int(m, SCTL_KEY_REQ_SEQ), 1000 + gmsg_get_int(m, SCTL_KEY_SERVID));
            gmsg_release(m);
        }
    });
    int got_a = 0, got_b = 0;
    std::thread first([&] { got_a = hvcservctl_run_tool(handle_, 3, nullptr); });
    std::thread second([&] { got_b = hvcservctl_run_tool(handle_, 4, nullptr); });
    first.join();
    second.join();
    daemon_end.join();
    EXPECT_EQ(got_a, 1003);
    EXPECT_EQ(got_b, 1004);
    EXPECT_EQ(hvcservctl_dropped_frames(handle_), 0u);
}

// A descriptor answer is a bare code with no request number: one that
// comes after its caller gave up is dropped, its descriptor closed, and the
// next call gets its own answer, whether that is another descriptor or a
// numbered frame.
TEST_F(ServctlReplies, ADescriptorAnswerThatCameLateIsDropped)
{
    const std::string late_file = root_.path("/var/run/late.txt");
    const std::string own_file = root_.path("/var/run/own.txt");
    root_.write("/var/run/late.txt", "late");
    root_.write("/var/run/own.txt", "own");
    struct row {
        const char *name;
        bool next_is_descriptor; // else a tool run, answered with a frame
    };
    for (const row &r : {row{"the next call asks for a descriptor", true}, row{"the next call runs a tool", false}}) {
        SCOPED_TRACE(r.name);
        const uint32_t dropped_before = hvcservctl_dropped_frames(handle_);
        std::thread daemon_end([&] {
            gmsg_t *first = daemon_.next_request();
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->msg_type, static_cast<uint32_t>(SCTL_MSG_GET_FD));
            gmsg_release(first);
            // The first request's answer comes when its caller has given
            // up, just before the answer to the next one.
            gmsg_t *second = daemon_.next_request();
            ASSERT_NE(second, nullptr);
            const int late = ::open(late_file.c_str(), O_RDONLY | O_CLOEXEC);
            daemon_.answer_fd(0, late);
            ::close(late);
            if (r.next_is_descriptor) {
                const int own = ::open(own_file.c_str(), O_RDONLY | O_CLOEXEC);
                daemon_.answer_fd(0, own);
                ::close(own);
            } else {
                daemon_.answer(gmsg_get_int(second, SCTL_KEY_REQ_SEQ), 7);
            }
            gmsg_release(second);
        });
        int fd = -1;
        EXPECT_NE(hvcservctl_get_wfd(handle_, "/any/file", &fd, nullptr, 0), 0) << "nobody answered in time";
        if (r.next_is_descriptor) {
            fd = -1;
            ASSERT_EQ(hvcservctl_get_wfd(handle_, "/any/file", &fd, nullptr, 0), 0);
            struct stat got {}, own {};
            ASSERT_EQ(fstat(fd, &got), 0);
            ASSERT_EQ(stat(own_file.c_str(), &own), 0);
            EXPECT_EQ(got.st_ino, own.st_ino) << "the late answer's file was taken for this call's";
            ::close(fd);
        } else {
            EXPECT_EQ(hvcservctl_run_tool(handle_, 4711, nullptr), 7) << "the late answer broke the channel";
        }
        daemon_end.join();
        EXPECT_EQ(open_on(late_file), 0u) << "the late answer's descriptor was left open";
        EXPECT_EQ(hvcservctl_dropped_frames(handle_), dropped_before + 1);
        // The channel stays usable.
        std::thread again([&] {
            gmsg_t *m = daemon_.next_request();
            ASSERT_NE(m, nullptr);
            daemon_.answer(gmsg_get_int(m, SCTL_KEY_REQ_SEQ), 8);
            gmsg_release(m);
        });
        EXPECT_EQ(hvcservctl_run_tool(handle_, 4711, nullptr), 8);
        again.join();
    }
}

// A descriptor request is sent only by the thread that reads the channel:
// another thread's long wait (a reinstall may take two minutes) leaves it
// its turn, and each gets its own answer.
TEST_F(ServctlReplies, ADescriptorRequestIsAnsweredWhileAnotherThreadWaitsLong)
{
    const std::string own_file = root_.path("/var/run/own.txt");
    root_.write("/var/run/own.txt", "own");
    std::atomic<bool> fd_answered{false};
    std::thread daemon_end([&] {
        gmsg_t *tool = daemon_.next_request();
        ASSERT_NE(tool, nullptr);
        gmsg_t *get = daemon_.next_request();
        ASSERT_NE(get, nullptr);
        EXPECT_EQ(get->msg_type, static_cast<uint32_t>(SCTL_MSG_GET_FD));
        gmsg_release(get);
        const int own = ::open(own_file.c_str(), O_RDONLY | O_CLOEXEC);
        daemon_.answer_fd(0, own);
        ::close(own);
        // Far longer than the bound below, so that an answer held behind
        // the long wait shows as a miss and not as a slow machine.
        wait_for([&] { return fd_answered.load(); }, 20000);
        daemon_.answer(gmsg_get_int(tool, SCTL_KEY_REQ_SEQ), 16);
        gmsg_release(tool);
    });
    int tool_rc = 0;
    std::thread reinstall([&] { tool_rc = hvcservctl_run_tool(handle_, 16, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int fd = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hvcservctl_get_wfd(handle_, "/any/file", &fd, nullptr, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    fd_answered = true;
    struct stat got {}, own {};
    EXPECT_EQ(fstat(fd, &got), 0);
    EXPECT_EQ(stat(own_file.c_str(), &own), 0);
    EXPECT_EQ(got.st_ino, own.st_ino);
    if (fd >= 0)
        ::close(fd);
    reinstall.join();
    daemon_end.join();
    EXPECT_EQ(tool_rc, 16);
    EXPECT_EQ(hvcservctl_dropped_frames(handle_), 0u);
}

} // namespace
