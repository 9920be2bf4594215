// What the reliability suites add to the engine's end-to-end test bed
// (vpn_bed.h): the session driver started in the client namespace, the
// engine's processes told apart, and a snapshot of everything a session may
// leave behind (processes, routes, resolv.conf, ppp devices, the client's
// descriptors and threads).
#pragma once

#include "driven_process.h"
#include "vpn_bed.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hvc_rel {

using namespace std::chrono_literals;

// A repetition count: the CI default, or the environment's override
// (e.g. HVC_REL_CYCLES=200 for the long run).
inline int count_from_env(const char *name, int ci_default)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return ci_default;
    int n = atoi(v);
    return n > 0 ? n : ci_default;
}

inline std::string proc_text(pid_t pid, const char *what)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline pid_t parent_of(pid_t pid)
{
    std::string stat = proc_text(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    char state;
    pid_t ppid = -1;
    in >> state >> ppid;
    return ppid;
}

inline std::vector<std::string> cmdline(pid_t pid)
{
    std::string raw = proc_text(pid, "cmdline");
    std::vector<std::string> out;
    std::string cur;
    for (char c : raw) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

inline std::string comm(pid_t pid)
{
    std::string c = proc_text(pid, "comm");
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

inline int entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// One session driven through session_driver in the client namespace.
class driven_session {
public:
    // extra_env: more environment entries; a LD_PRELOAD among them is
    // added to the test bed's own. proxy: host and port of an HTTP proxy
    // in the client namespace, when the session goes through one.
    // helper_dir: the engine's helper folder (a private installation's,
    // for a key file of the test's own).
    explicit driven_session(hvc_test::vpn_bed &bed, const std::vector<std::string> &extra_env = {},
                            const std::vector<std::string> &proxy = {},
                            const std::string &helper_dir = HVC_HELPER_DIR)
        : bed_(bed)
    {
        std::vector<std::string> driver{HVC_SESSION_DRIVER, helper_dir, hvc_test::vpn_bed::gateway_addr,
                                        bed.port(), "demo", "demo-pass"};
        driver.insert(driver.end(), proxy.begin(), proxy.end());
        auto argv = bed.in_client(driver);
        auto env_at = std::find(argv.begin(), argv.end(), std::string(HVC_SESSION_DRIVER));
        for (const auto &e : extra_env) {
            auto same = std::find_if(argv.begin(), env_at, [&](const std::string &a) {
                return a.rfind("LD_PRELOAD=", 0) == 0 && e.rfind("LD_PRELOAD=", 0) == 0;
            });
            if (same != env_at)
                *same += ":" + e.substr(11);
            else
                env_at = argv.insert(env_at, e) + 1;
        }
        d_ = std::make_unique<hvc_test::driven_process>(argv, hvc_test::driven_process::mode::pipes);
        ready_ = d_->expect("ready\n", 10s);
    }

    bool ready() const { return ready_; }
    hvc_test::driven_process &driver() { return *d_; }
    pid_t client_pid() const { return d_->pid(); }

    // The session process: the engine process of this namespace whose
    // parent is outside it (the double fork leaves it to init).
    pid_t session_pid() const
    {
        auto pids = bed_.client_pids();
        for (pid_t p : pids)
            if (p != d_->pid() && !pids.count(parent_of(p)) && comm(p) == comm(d_->pid()))
                return p;
        return -1;
    }
    // Children of the session process other than the login child: the tunnel.
    pid_t tunnel_pid() const
    {
        pid_t s = session_pid();
        pid_t login = bed_.login_child();
        for (pid_t p : bed_.client_pids())
            if (parent_of(p) == s && p != login && comm(p) == comm(d_->pid()))
                return p;
        return -1;
    }
    // The first process of the namespace whose command name is `name` and,
    // when given, whose first argument is `arg`.
    pid_t find(const std::string &name, const std::string &arg = "") const
    {
        for (pid_t p : bed_.client_pids()) {
            if (comm(p) != name)
                continue;
            auto cl = cmdline(p);
            if (arg.empty() || (cl.size() > 1 && cl[1] == arg))
                return p;
        }
        return -1;
    }

    // Connects and waits for the running tunnel; answers the certificate
    // question when the gateway is not trusted.
    ::testing::AssertionResult connect(bool answer_certificate)
    {
        d_->send_line("connect");
        if (answer_certificate) {
            if (!d_->expect("prompt:Certificate:", 30s))
                return ::testing::AssertionFailure() << "no certificate question\n" << d_->output();
            d_->send_line("answer 1");
        }
        if (!d_->expect("button:1Disconnect\n", 60s))
            return ::testing::AssertionFailure() << "no running tunnel\n" << d_->output();
        if (!bed_.tunnel_up())
            return ::testing::AssertionFailure() << "no tunnel address\n" << bed_.ppp_address();
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult disconnect()
    {
        d_->send_line("disconnect");
        if (!d_->expect("status:Ready\n", 30s))
            return ::testing::AssertionFailure() << "no Ready after disconnect\n" << d_->output();
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult exit()
    {
        d_->send_line("exit");
        int st = d_->wait_exit(15s);
        if (st != 0)
            return ::testing::AssertionFailure() << "driver ended with " << st << "\n" << d_->output();
        return ::testing::AssertionSuccess();
    }

private:
    hvc_test::vpn_bed &bed_;
    std::unique_ptr<hvc_test::driven_process> d_;
    bool ready_ = false;
};

// The namespace's processes once the client and its session process are
// the only ones (the session process's start runs a helper of its own).
inline std::set<pid_t> settled_pids(const hvc_test::vpn_bed &bed, size_t expected = 2,
                                    std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    auto pids = bed.client_pids();
    while (pids.size() != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        pids = bed.client_pids();
    }
    return pids;
}

inline std::string ppp_links(const hvc_test::vpn_bed &bed)
{
    auto &ns = const_cast<hvc_test::vpn_bed &>(bed).ns();
    std::istringstream in(ns.in_client({hvc::test::ip_program(), "-o", "link", "show"}).out);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(": ppp") != std::string::npos)
            out += line + "\n";
    return out;
}

// Waits until routes, resolv.conf, ppp devices and the namespace's
// processes are as `expected_pids` says; the reason when they are not.
inline ::testing::AssertionResult left_as_before(const hvc_test::vpn_bed &bed, const std::set<pid_t> &expected_pids,
                                                 std::chrono::milliseconds limit = 20s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool routes = bed.routes() == bed.routes_before();
        bool resolv = bed.resolv() == bed.resolv_before();
        std::string links = ppp_links(bed);
        auto pids = bed.client_pids();
        if (routes && resolv && links.empty() && pids == expected_pids)
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= end) {
            auto r = ::testing::AssertionFailure();
            if (!routes)
                r << "routes differ:\n" << bed.routes() << "--- before:\n" << bed.routes_before();
            if (!resolv)
                r << "resolv.conf differs:\n" << bed.resolv() << "--- before:\n" << bed.resolv_before();
            if (!links.empty())
                r << "ppp devices left: " << links;
            if (pids != expected_pids) {
                r << "processes left:";
                for (pid_t p : pids)
                    if (!expected_pids.count(p))
                        r << " " << p << "(" << comm(p) << ")";
                r << " missing:";
                for (pid_t p : expected_pids)
                    if (!pids.count(p))
                        r << " " << p;
            }
            return r;
        }
        std::this_thread::sleep_for(100ms);
    }
}

} // namespace hvc_rel
