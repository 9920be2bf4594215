// The tunnel end to end, measured (needs root): the same test bed as the
// session's end-to-end tests (tests/engine/vpn_bed.h: a client and a gateway
// network namespace, the test gateway with its TUN device, subproc and the
// PPP stand-in), driven through the session interface by session_driver.
//
//   connect     connect command to "Tunnel running", split into login,
//               tunnel request, PPP negotiation and interface wait
//   throughput  iperf3 TCP through the tunnel, both directions, versions 0
//               and 1; throughput, CPU seconds per GB, read/write calls and
//               thread sleeps per MB of the tunnel process beside the same
//               figures of the floor (floor.h: the same bytes through the
//               same kinds of ends, a pseudo-terminal and loopback TLS with
//               the negotiated suite, moved by the simplest relay that does
//               the tunnel's framing), measured in the same run; and beside
//               the cipher alone (EVP, on 16 KB records)
//   floor       the floor alone, without root
//   memory      resident size of the tunnel process at rest and under load
//
//   tunnel_bench [--seconds S] [--rate R] [--connects N] [gtest options]
//     S  seconds per iperf3 run (default 5); R iperf3's target rate (-b, e.g.
//     200M; default none: as fast as it goes), for comparing the CPU per GB
//     of two builds at the same packet rate; N connects timed (default 3)
//
// Each figure is printed beside its reference and goal; a figure that misses
// its goal is reported, never failed: only a tunnel that does not work fails.
//
// To see where the tunnel process's time goes, TUNNEL_BENCH_WRAP puts a
// command before session_driver, whose fork the tunnel process is, e.g.
//   TUNNEL_BENCH_WRAP="/usr/bin/valgrind --tool=callgrind
//                      --callgrind-out-file=/tmp/callgrind.%p"
#include "driven_process.h"
#include "floor.h"
#include "vpn_bed.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using hvc_test::driven_process;
using hvc_test::vpn_bed;
using clock_type = std::chrono::steady_clock;

namespace {

struct bench_options {
    int seconds = 5;
    std::string rate;
    int connects = 3;
};

bench_options options;

void report(const std::string &name, const std::string &value, const std::string &reference = "",
            const std::string &goal = "")
{
    printf("  %-44s %s%s%s\n", name.c_str(), value.c_str(), reference.empty() ? "" : ("   [" + reference + "]").c_str(),
           goal.empty() ? "" : ("   goal: " + goal).c_str());
    fflush(stdout);
}

std::string fixed(double v, int places)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", places, v);
    return text;
}

double seconds_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------
// Process accounting from /proc.

double clock_tick()
{
    static const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    return tick;
}

// utime + stime (or utime alone) of a process or one thread, in seconds.
double cpu_seconds(const std::string &stat_path, bool user_only = false)
{
    const std::string text = hvc_test::read_file(stat_path);
    // The command name may hold blanks: fields are counted after its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + (user_only ? 0 : stime)) * clock_tick();
}

pid_t parent_of(pid_t pid)
{
    const std::string text = hvc_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(text.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
}

std::string exe_of(pid_t pid)
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A "name: value" line of a /proc file, or -1.
long long proc_field(const std::string &path, const std::string &name)
{
    std::istringstream in(hvc_test::read_file(path));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stoll(line.substr(name.size() + 1));
    return -1;
}

long long resident_kb(pid_t pid)
{
    return proc_field("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}

// CPU seconds of a process as a whole and of each of its threads; the
// read and write calls it made and the times its threads went to sleep.
struct cpu_snapshot {
    double total = 0;
    double user = 0;
    std::map<pid_t, double> threads;
    long long calls = 0;
    long long sleeps = 0;
    std::map<std::string, long long> sleeps_by_name;
};

cpu_snapshot snapshot(pid_t pid)
{
    cpu_snapshot s;
    const std::string base = "/proc/" + std::to_string(pid);
    s.total = cpu_seconds(base + "/stat");
    s.user = cpu_seconds(base + "/stat", true);
    s.calls = proc_field(base + "/io", "syscr") + proc_field(base + "/io", "syscw");
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(base + "/task", ec)) {
        s.threads[static_cast<pid_t>(std::stol(e.path().filename().string()))] = cpu_seconds(e.path().string() + "/stat");
        const long long sleeps = proc_field(e.path().string() + "/status", "voluntary_ctxt_switches");
        s.sleeps += sleeps;
        std::string name = hvc_test::read_file(e.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        s.sleeps_by_name[name] += sleeps;
    }
    return s;
}

// Between two snapshots: the whole process's CPU, its busiest thread's, and
// its read and write calls and sleeps (threads that end meanwhile are not
// counted: none of the tunnel's do).
struct cpu_use {
    double total = 0;
    double user = 0;
    double busiest_thread = 0;
    long long calls = 0;
    long long sleeps = 0;
    std::map<std::string, long long> sleeps_by_name;
};

cpu_use used(const cpu_snapshot &before, const cpu_snapshot &after)
{
    cpu_use u{after.total - before.total, after.user - before.user, 0, after.calls - before.calls,
              after.sleeps - before.sleeps, {}};
    for (const auto &[name, n] : after.sleeps_by_name) {
        auto b = before.sleeps_by_name.find(name);
        u.sleeps_by_name[name] = n - (b == before.sleeps_by_name.end() ? 0 : b->second);
    }
    for (const auto &[tid, t] : after.threads) {
        auto b = before.threads.find(tid);
        u.busiest_thread = std::max(u.busiest_thread, t - (b == before.threads.end() ? 0 : b->second));
    }
    return u;
}

// Moves the calling thread into the named network namespace.
bool enter_netns(const std::string &ns)
{
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return entered;
}

// ---------------------------------------------------------------------------
// The cipher alone.

// The suite the tunnel connection negotiates: the engine's TLS client uses
// OpenSSL's defaults, and so does this handshake from the client namespace.
std::string negotiated_suite(const std::string &ns, const std::string &host, int port)
{
    auto work = std::async(std::launch::async, [&]() -> std::string {
        if (!enter_netns(ns))
            return "";
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string name;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
            SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
            if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
                name = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        }
        close(fd);
        return name;
    });
    return work.get();
}

const EVP_CIPHER *cipher_of_suite(const std::string &suite)
{
    if (suite.find("CHACHA20") != std::string::npos)
        return EVP_chacha20_poly1305();
    if (suite.find("AES_128_GCM") != std::string::npos || suite.find("AES128-GCM") != std::string::npos)
        return EVP_aes_128_gcm();
    return EVP_aes_256_gcm();
}

double thread_cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds per 10^9 bytes that sealing records of `record` bytes costs:
// a fresh nonce, the bytes, the tag.
double cipher_cpu_per_gb(const EVP_CIPHER *cipher, size_t record)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char key[32] = {1, 2, 3}, iv[12] = {}, tag[16];
    std::vector<unsigned char> in(record, 0x5a), out(record + 32);
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, iv);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        size_t bytes = 0;
        const double start = thread_cpu_now();
        double now = start;
        while (now - start < 0.2) {
            for (int i = 0; i < 256; ++i) {
                ++iv[11];
                int n = 0, fin = 0;
                EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv);
                EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
                EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin);
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag);
                bytes += record;
            }
            now = thread_cpu_now();
        }
        best = std::min(best, (now - start) / (static_cast<double>(bytes) / 1e9));
    }
    return best;
}

// ---------------------------------------------------------------------------
// The session under test.

// Waits, in a thread of the client namespace, for an up ppp interface with
// an IPv4 address, and notes when it appeared.
class ppp_watch {
public:
    explicit ppp_watch(const std::string &ns)
    {
        worker_ = std::thread([this, ns] {
            const bool entered = enter_netns(ns);
            const auto end = clock_type::now() + 60s;
            while (entered && !quit_ && clock_type::now() < end) {
                if (ppp_up()) {
                    up_at_ = clock_type::now();
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~ppp_watch()
    {
        quit_ = true;
        if (worker_.joinable())
            worker_.join();
    }
    // When ppp0 came up; waits for the watch to end.
    std::optional<clock_type::time_point> up_at()
    {
        if (worker_.joinable())
            worker_.join();
        return up_at_;
    }

private:
    static bool ppp_up()
    {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return false;
        bool up = false;
        for (ifaddrs *i = list; i && !up; i = i->ifa_next)
            up = i->ifa_name && strncmp(i->ifa_name, "ppp", 3) == 0 && (i->ifa_flags & IFF_UP) && i->ifa_addr &&
                 i->ifa_addr->sa_family == AF_INET;
        freeifaddrs(list);
        return up;
    }

    std::thread worker_;
    std::atomic<bool> quit_{false};
    std::optional<clock_type::time_point> up_at_;
};

class session_bench {
public:
    explicit session_bench(vpn_bed &bed) : bed_(bed)
    {
        std::vector<std::string> argv;
        if (const char *wrap = getenv("TUNNEL_BENCH_WRAP")) {
            std::istringstream words(wrap);
            for (std::string w; words >> w;)
                argv.push_back(w);
        }
        argv.insert(argv.end(), {HVC_SESSION_DRIVER, HVC_HELPER_DIR, vpn_bed::gateway_addr, bed.port(), "demo",
                                 "demo-pass"});
        driver_ = std::make_unique<driven_process>(bed.in_client(argv), driven_process::mode::pipes);
        ready_ = driver_->expect("ready\n", 10s);
    }
    ~session_bench()
    {
        driver_->send_line("exit");
        driver_->wait_exit(20s);
    }

    bool ready() const { return ready_; }
    driven_process &driver() { return *driver_; }

    // Times one connect; false when the tunnel did not come up.
    struct connect_times {
        double login = 0, tunnel_request = 0, ppp = 0, interface_wait = 0, total = 0;
    };
    bool connect(connect_times &t)
    {
        ppp_watch watch(bed_.ns().client());
        const auto start = clock_type::now();
        driver_->send_line("connect");
        if (!driver_->expect("status:Login succeed\n", 30s))
            return false;
        const auto logged_in = clock_type::now();
        // The tunnel process has its TLS connection, the tunnel and the XML
        // settings when it reports the gateway's options.
        if (!driver_->expect("config:", 30s))
            return false;
        const auto tunnel_open = clock_type::now();
        if (!driver_->expect("status:Tunnel running\n", 70s))
            return false;
        const auto running = clock_type::now();
        const auto ppp_up = watch.up_at();
        if (!ppp_up)
            return false;
        t.login = seconds_between(start, logged_in);
        t.tunnel_request = seconds_between(logged_in, tunnel_open);
        t.ppp = seconds_between(tunnel_open, *ppp_up);
        t.interface_wait = seconds_between(*ppp_up, running);
        t.total = seconds_between(start, running);
        return true;
    }

    bool disconnect()
    {
        driver_->send_line("disconnect");
        return driver_->expect("status:Ready\n", 30s) && bed_.restored();
    }

    // Tunnel bytes so far, both directions.
    std::optional<unsigned long long> tunnel_bytes()
    {
        driver_->send_line("stats");
        if (!driver_->expect("stats:", 5s) || !driver_->expect("\n", 5s))
            return std::nullopt;
        const std::string out = driver_->output();
        std::istringstream in(out.substr(out.rfind("stats:") + 6));
        unsigned long long rx = 0, tx = 0;
        in >> rx >> tx;
        return rx + tx;
    }

    // pppd (its stand-in) runs with nodetach, a child of the tunnel process.
    bool find_processes()
    {
        const auto pids = bed_.client_pids();
        for (pid_t p : pids) {
            if (exe_of(p).find("hvc_pppd") != std::string::npos) {
                pppd_ = p;
                tunnel_ = parent_of(p);
            }
        }
        return pppd_ > 0 && pids.count(tunnel_);
    }
    pid_t tunnel_pid() const { return tunnel_; }
    pid_t pppd_pid() const { return pppd_; }

private:
    vpn_bed &bed_;
    std::unique_ptr<driven_process> driver_;
    bool ready_ = false;
    pid_t tunnel_ = -1, pppd_ = -1;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string ms(double seconds)
{
    return fixed(seconds * 1000, 0) + " ms";
}

// The floor for one direction and version, run as long as an iperf3 run.
bench::floor_figures run_floor(int version, bool up, const std::string &suite, double mbit = 0)
{
    bench::floor_setup f;
    f.mbit = mbit;
    f.version = version;
    f.up = up;
    f.suite = suite;
    f.seconds = options.seconds;
    f.cert_dir = HVC_CERT_DIR;
    return bench::measure_floor(f);
}

// ---------------------------------------------------------------------------

// The floor alone (no root needed): what the tunnel's figures are set beside.
class Floor : public ::testing::TestWithParam<int> {};

TEST_P(Floor, Relay)
{
    const int version = GetParam();
    printf("\nFloor, tunnel version %d: a pseudo-terminal and loopback TLS (OpenSSL's default suite), %d s each way\n",
           version, options.seconds);
    for (bool up : {true, false}) {
        const bench::floor_figures fl = run_floor(version, up, "");
        ASSERT_TRUE(fl.error.empty()) << fl.error;
        const std::string name = "v" + std::to_string(version) + (up ? " up" : " down");
        const double mb = fl.gb() * 1000;
        report(name + ": floor", fixed(fl.mbit(), 0) + " Mbit/s, " + fixed(fl.cpu / fl.gb(), 2) + " s CPU per GB (user " +
                                     fixed(fl.user / fl.gb(), 2) + " s)",
               fixed(static_cast<double>(fl.calls) / mb, 0) + " reads/writes and " +
                   fixed(static_cast<double>(fl.sleeps) / mb, 0) + " sleeps per MB");
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Floor, ::testing::Values(1, 0),
                         [](const auto &info) { return "v" + std::to_string(info.param); });

class TunnelBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: network namespaces, TUN device, routes";
    }
};

TEST_F(TunnelBench, Connect)
{
    vpn_bed bed("bconn", {"--scenario", "xml-options,xml-dns"}, true);
    ASSERT_TRUE(bed.ok()) << bed.why();
    session_bench s(bed);
    ASSERT_TRUE(s.ready()) << s.driver().output();

    std::vector<double> login, request, ppp, wait, total;
    for (int i = 0; i < options.connects; ++i) {
        session_bench::connect_times t;
        ASSERT_TRUE(s.connect(t)) << s.driver().output() << bed.gateway().log();
        login.push_back(t.login);
        request.push_back(t.tunnel_request);
        ppp.push_back(t.ppp);
        wait.push_back(t.interface_wait);
        total.push_back(t.total);
        ASSERT_TRUE(s.disconnect()) << s.driver().output();
    }
    printf("\nConnect, test gateway in a network namespace (median of %d)\n", options.connects);
    report("connect: login", ms(median(login)));
    report("connect: tunnel request (TLS, tunnel, XML)", ms(median(request)));
    report("connect: PPP negotiation", ms(median(ppp)));
    report("connect: interface wait", ms(median(wait)));
    report("connect: total to \"Tunnel running\"", ms(median(total)), "", "< 1500 ms");
}

class TunnelThroughput : public TunnelBench, public ::testing::WithParamInterface<int> {};

// One iperf3 run: client in the client namespace to the gateway's end of
// the tunnel; download when `reverse`.
struct iperf_result {
    double mbit = 0;
    double wall = 0;
    std::string error;
};

iperf_result run_iperf(vpn_bed &bed, bool reverse, const std::string &to = vpn_bed::tunnel_peer)
{
    iperf_result r;
    driven_process server(
        hvc::test::netns_pair::exec_in(bed.ns().gateway(), {"/usr/bin/iperf3", "-s", "-1", "--forceflush", "-B", to}),
        driven_process::mode::pipes);
    if (!server.expect("Server listening", 10s)) {
        r.error = "iperf3 server: " + server.output();
        return r;
    }
    std::vector<std::string> argv{"/usr/bin/iperf3", "-c", to, "-t", std::to_string(options.seconds), "-J"};
    if (reverse)
        argv.push_back("-R");
    if (!options.rate.empty())
        argv.insert(argv.end(), {"-b", options.rate});
    const auto start = clock_type::now();
    auto c = bed.ns().in_client(argv, {}, (options.seconds + 30) * 1000);
    r.wall = seconds_between(start, clock_type::now());
    server.wait_exit(10s);
    const size_t at = c.out.find("\"sum_received\"");
    const size_t bps = at == std::string::npos ? at : c.out.find("\"bits_per_second\":", at);
    if (c.status != 0 || bps == std::string::npos) {
        r.error = "iperf3: " + c.out + c.err;
        return r;
    }
    r.mbit = std::stod(c.out.substr(bps + 18)) / 1e6;
    return r;
}

TEST_P(TunnelThroughput, Iperf3)
{
    const int version = GetParam();
    const std::string v = "v" + std::to_string(version);
    vpn_bed bed("bthr" + std::to_string(version), {"--tunnel-version", std::to_string(version)}, true);
    ASSERT_TRUE(bed.ok()) << bed.why();
    session_bench s(bed);
    ASSERT_TRUE(s.ready()) << s.driver().output();
    session_bench::connect_times t;
    ASSERT_TRUE(s.connect(t)) << s.driver().output();
    ASSERT_TRUE(s.find_processes()) << "tunnel process not found";

    const std::string suite = negotiated_suite(bed.ns().client(), vpn_bed::gateway_addr, std::stoi(bed.port()));
    const EVP_CIPHER *cipher = cipher_of_suite(suite);

    std::this_thread::sleep_for(1s);
    const long long rss_rest = resident_kb(s.tunnel_pid());

    printf("\nThroughput, tunnel version %d, iperf3 TCP for %d s each way (up: client to gateway), cipher %s\n",
           version, options.seconds, suite.empty() ? "not found, AES-256-GCM assumed" : suite.c_str());
    // What the namespaces' link carries without the tunnel.
    const iperf_result bare = run_iperf(bed, false, vpn_bed::gateway_addr);
    ASSERT_TRUE(bare.error.empty()) << bare.error;
    long long rss_load = rss_rest;
    for (bool reverse : {false, true}) {
        const std::string name = v + (reverse ? " down" : " up");
        const auto bytes_before = s.tunnel_bytes();
        const cpu_snapshot tunnel0 = snapshot(s.tunnel_pid()), pppd0 = snapshot(s.pppd_pid()),
                           gw0 = snapshot(bed.gateway().pid());
        auto run = std::async(std::launch::async, [&] { return run_iperf(bed, reverse); });
        while (run.wait_for(100ms) != std::future_status::ready)
            rss_load = std::max(rss_load, resident_kb(s.tunnel_pid()));
        const iperf_result r = run.get();
        const cpu_use tunnel = used(tunnel0, snapshot(s.tunnel_pid()));
        const cpu_use pppd = used(pppd0, snapshot(s.pppd_pid()));
        const cpu_use gw = used(gw0, snapshot(bed.gateway().pid()));
        const auto bytes_after = s.tunnel_bytes();
        ASSERT_TRUE(r.error.empty()) << r.error;
        ASSERT_TRUE(bytes_before && bytes_after);

        const double gb = static_cast<double>(*bytes_after - *bytes_before) / 1e9;
        const double tunnel_per_gb = tunnel.total / gb;
        const double cipher_per_gb = cipher_cpu_per_gb(cipher, 16384);
        // The floor flat out gives the throughput to reach; the floor at
        // the tunnel's pace the CPU, calls and sleeps to compare with.
        const bench::floor_figures top = run_floor(version, !reverse, suite);
        ASSERT_TRUE(top.error.empty()) << "floor: " << top.error;
        const double tunnel_mbit = static_cast<double>(*bytes_after - *bytes_before) * 8 / r.wall / 1e6;
        const bench::floor_figures fl = run_floor(version, !reverse, suite, tunnel_mbit);
        ASSERT_TRUE(fl.error.empty()) << "floor: " << fl.error;
        const double floor_per_gb = fl.cpu / fl.gb();
        report(name + ": throughput", fixed(r.mbit, 0) + " Mbit/s",
               "floor " + fixed(top.mbit(), 0) + " Mbit/s (" + fixed(top.cpu / top.gb(), 2) +
                   " s CPU per GB), tunnel at " + fixed(100 * r.mbit / top.mbit(), 0) +
                   "%; same link without the tunnel " + fixed(bare.mbit, 0) + " Mbit/s",
               ">= 70% of floor, >= 1000 Mbit/s");
        report(name + ": tunnel process CPU per GB",
               fixed(tunnel_per_gb, 2) + " s (user " + fixed(tunnel.user / gb, 2) + " s)",
               "floor at the tunnel's pace " + fixed(floor_per_gb, 2) + " s (user " + fixed(fl.user / fl.gb(), 2) +
                   " s), ratio " +
                   fixed(tunnel_per_gb / floor_per_gb, 2) + "; cipher alone " + fixed(cipher_per_gb, 2) + " s",
               "ratio <= 1.5");
        const double mb = gb * 1000, floor_mb = fl.gb() * 1000;
        report(name + ": tunnel process per MB",
               fixed(static_cast<double>(tunnel.calls) / mb, 0) + " reads/writes, " +
                   fixed(static_cast<double>(tunnel.sleeps) / mb, 0) + " thread sleeps",
               "floor " + fixed(static_cast<double>(fl.calls) / floor_mb, 0) + " and " +
                   fixed(static_cast<double>(fl.sleeps) / floor_mb, 0) + "; " + fixed(1e6 / 1400, 0) +
                   " frames of 1400 bytes, " + fixed(1e6 / 16384, 0) + " records of 16 KB",
               "sleeps <= " + fixed(1e6 / 16384, 0));
        // Which of the tunnel's threads sleeps, and so where a hand-off or
        // a wait for one of the ends costs.
        std::string by_thread;
        for (const auto &[thread, n] : tunnel.sleeps_by_name) {
            if (n <= 0)
                continue;
            by_thread += (by_thread.empty() ? "" : ", ") + thread + " " + fixed(static_cast<double>(n) / mb, 0);
        }
        report(name + ": tunnel thread sleeps per MB", by_thread, "", "");
        // The path goes as fast as its busiest thread lets it: one near a
        // whole core is the bottleneck; with none there, the hand-offs
        // between the processes set the pace.
        const double wall = r.wall;
        const std::pair<double, const char *> threads[] = {{tunnel.busiest_thread / wall, "the tunnel process"},
                                                            {pppd.busiest_thread / wall, "the pppd stand-in"},
                                                            {gw.busiest_thread / wall, "the test gateway"}};
        const auto busiest = *std::max_element(std::begin(threads), std::end(threads));
        const char *who = busiest.first < 0.85 ? "none saturated" : busiest.second;
        report(name + ": busiest thread, % of a core",
               "tunnel " + fixed(100 * tunnel.busiest_thread / wall, 0) + "%, pppd " +
                   fixed(100 * pppd.busiest_thread / wall, 0) + "%, gateway " + fixed(100 * gw.busiest_thread / wall, 0) +
                   "%",
               "bottleneck: " + std::string(who) + "; tunnel process in all " + fixed(100 * tunnel.total / wall, 0) + "%",
               "tunnel not the bottleneck");
    }
    report(v + ": tunnel process resident at rest", fixed(static_cast<double>(rss_rest) / 1024, 1) + " MB", "",
           "< 16 MB");
    report(v + ": tunnel process resident under load", fixed(static_cast<double>(rss_load) / 1024, 1) + " MB",
           "most seen, every 100 ms", "< 16 MB");
    ASSERT_TRUE(s.disconnect());
}

INSTANTIATE_TEST_SUITE_P(Versions, TunnelThroughput, ::testing::Values(1, 0),
                         [](const auto &info) { return "v" + std::to_string(info.param); });

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            options.seconds = std::max(1, atoi(argv[++i]));
        } else if (a == "--rate" && i + 1 < argc) {
            options.rate = argv[++i];
        } else if (a == "--connects" && i + 1 < argc) {
            options.connects = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: %s [--seconds S] [--rate R] [--connects N] [gtest options]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
