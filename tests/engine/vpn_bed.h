// A whole test bed for the engine end to end (needs root): a client and a
// gateway network namespace, the test gateway listening on 10.77.0.1 in the
// gateway namespace with a TUN device behind its PPP server (10.200.0.1, the
// client gets 10.200.0.2), and the environment under which engine programs
// run in the client namespace: their own HOME (the login's trusted-CA
// directory lives there), the line-discipline shim preloaded (this kernel
// has no PPP; hvc_pppd stands in for pppd through the build's subproc.conf).
//
//   hvc_test::vpn_bed bed("cli", {"--scenario", "token"});
//   if (!bed.ok()) GTEST_SKIP() << bed.why();
//   auto argv = bed.in_client({HVC_BIN_DIR "/sslvpn_cli", "--server", bed.server(), ...});
#pragma once

#include "support/command.h"
#include "support/netns.h"
#include "support/test_gateway.h"
#include "temp_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hvc_test {

class vpn_bed {
public:
    static constexpr const char *gateway_addr = "10.77.0.1";
    static constexpr const char *tunnel_peer = "10.200.0.1";
    static constexpr const char *tunnel_addr = "10.200.0.2";
    static constexpr const char *tunnel_dns = "10.200.0.53";

    explicit vpn_bed(const std::string &tag, std::vector<std::string> gateway_args = {}, bool trust_gateway = false)
    {
        if (geteuid() != 0) {
            why_ = "needs root: network namespaces";
            return;
        }
        ns_ = std::make_unique<hvc::test::netns_pair>(tag);
        if (!ns_->ok()) {
            why_ = ns_->error();
            return;
        }
        gateway_args.insert(gateway_args.end(), {"--listen", std::string(gateway_addr) + ":0", "--tun", "tun%d"});
        gw_ = std::make_unique<hvc::test::TestGateway>(gateway_args, hvc::test::TestGateway::Cert::server,
                                                       std::vector<std::string>{hvc::test::ip_program(), "netns",
                                                                                "exec", ns_->gateway()});
        if (trust_gateway)
            std::filesystem::create_directory_symlink(hvc::test::TestGateway::trust_dir(),
                                                      home_.path() + "/.hvcsslvpn_trustca");
        routes_before_ = routes();
        resolv_before_ = resolv();
        ok_ = true;
    }

    ~vpn_bed()
    {
        // Whatever a failed test left running in the client namespace goes
        // first, so that the gateway can stop cleanly.
        if (ns_ && ns_->ok())
            kill_client_processes();
    }

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    hvc::test::netns_pair &ns() { return *ns_; }
    hvc::test::TestGateway &gateway() { return *gw_; }
    std::string port() const { return std::to_string(gw_->port()); }
    std::string server() const { return std::string(gateway_addr) + ":" + port(); }
    const std::string &home() const { return home_.path(); }

    // The environment engine programs get in the client namespace.
    std::vector<std::string> env() const
    {
        return {"HOME=" + home_.path(), "LD_PRELOAD=" HVC_BIN_DIR "/libhvc_ldisc_shim.so",
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    }

    // A command line that runs argv in the client namespace with env().
    std::vector<std::string> in_client(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> all{"/usr/bin/env", "-i"};
        auto e = env();
        all.insert(all.end(), e.begin(), e.end());
        all.insert(all.end(), argv.begin(), argv.end());
        return ns_->client_exec(all);
    }

    std::string routes() const
    {
        auto r = ns_->in_client({hvc::test::ip_program(), "-4", "route", "show"});
        std::istringstream in(r.out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto &l : lines)
            out += l + "\n";
        return out;
    }
    std::string resolv() const { return read_file(ns_->client_resolv()); }
    const std::string &routes_before() const { return routes_before_; }
    const std::string &resolv_before() const { return resolv_before_; }

    std::string ppp_address() const
    {
        return ns_->in_client({hvc::test::ip_program(), "-4", "-o", "addr", "show", "dev", "ppp0"}).out;
    }

    // Waits until routes and resolv.conf are as they were before the test.
    bool restored(std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (routes() == routes_before_ && resolv() == resolv_before_)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Waits until the tunnel's interface has its address.
    bool tunnel_up(std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ppp_address().find(std::string("inet ") + tunnel_addr) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Waits until the network set-up that runs beside the tunnel has put the
    // gateway's name server into resolv.conf (its routes come with it).
    bool network_set_up(std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (resolv().find(std::string("nameserver ") + tunnel_dns) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    hvc::test::command_result ping(int count = 3) const
    {
        return ns_->in_client({"/bin/ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", tunnel_peer}, {},
                              30000);
    }

    // Ids of the processes in the client namespace.
    std::set<pid_t> client_pids() const
    {
        auto r = hvc::test::run_command({hvc::test::ip_program(), "netns", "pids", ns_->client()});
        std::set<pid_t> out;
        std::istringstream in(r.out);
        for (pid_t p; in >> p;)
            out.insert(p);
        return out;
    }

    // The engine log files that processes of this client namespace hold
    // open: each session writes to the file it was handed when it started,
    // whatever name that file has by now (another session's start keeps it
    // as the older file, the next one's removes it). One stream per file,
    // readable after its processes have ended.
    std::vector<std::unique_ptr<std::ifstream>> open_engine_logs() const
    {
        std::vector<std::unique_ptr<std::ifstream>> out;
        std::set<std::pair<dev_t, ino_t>> seen;
        for (pid_t p : client_pids()) {
            std::error_code ec;
            for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
                auto target = std::filesystem::read_symlink(e.path(), ec).string();
                struct stat st {};
                // The helper folder's log of the user, or the user's own
                // one when that was refused.
                const bool engine_log = target.find("/halvicordersslvpn-") != std::string::npos ||
                                        target.find("/halvicordersslvpn.log") != std::string::npos;
                if (ec || !engine_log ||
                    stat(e.path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second)
                    continue;
                out.push_back(std::make_unique<std::ifstream>(e.path(), std::ios::binary));
            }
        }
        return out;
    }
    static std::string read_logs(std::vector<std::unique_ptr<std::ifstream>> &logs)
    {
        std::string text;
        for (auto &l : logs) {
            l->clear();
            l->seekg(0);
            std::ostringstream s;
            s << l->rdbuf();
            text += s.str();
        }
        return text;
    }

    // The login child, from its "execl" line in the engine log of a
    // process of this client namespace that still runs.
    pid_t login_child() const
    {
        const auto pids = client_pids();
        auto logs = open_engine_logs();
        std::istringstream in(read_logs(logs));
        pid_t found = -1;
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("] execl ");
            auto open = line.rfind('[', at);
            if (at == std::string::npos || open == std::string::npos)
                continue;
            pid_t pid = static_cast<pid_t>(std::stol(line.substr(open + 1, at - open - 1)));
            if (pids.count(pid))
                found = pid;
        }
        return found;
    }

    void kill_client_processes() const
    {
        for (pid_t p : client_pids())
            kill(p, SIGKILL);
    }

private:
    bool ok_ = false;
    std::string why_;
    temp_dir home_;
    std::unique_ptr<hvc::test::netns_pair> ns_;
    std::unique_ptr<hvc::test::TestGateway> gw_;
    std::string routes_before_, resolv_before_;
};

} // namespace hvc_test
