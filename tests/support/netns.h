// A client and a gateway network namespace joined by a veth pair, made by
// testbed/netns/netns-up.sh and removed (with every process left inside)
// when the object goes. Names hold the test process's id and a counter, so
// tests running in parallel never meet. Needs root.
//
//   hvc::test::netns_pair ns("tun");
//   ASSERT_TRUE(ns.ok()) << ns.error();
//   auto r = ns.in_client({"/usr/sbin/ip", "-4", "route"});
//
// Client: veth0 with 10.77.0.2/24 and a default route via the gateway,
// /etc/netns/<client>/resolv.conf naming the gateway, and its own /etc/ppp.
// Gateway: veth0 with 10.77.0.1/24.
//
// The build's subproc keeps its state, and with it the one tunnel it lets
// run per installation, in the build's subproc-state folder: every command
// run in the client namespace (in_client, client_exec) sees a folder of this
// pair's own there, so that beds running in parallel never refuse each
// other's tunnel.
#pragma once

#include "support/command.h"

#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace hvc::test {

class netns_pair {
public:
    explicit netns_pair(const std::string &tag = "t", std::string client_addr = "10.77.0.2",
                        std::string gateway_addr = "10.77.0.1", int prefix = 24)
        : client_addr_(std::move(client_addr)), gateway_addr_(std::move(gateway_addr))
    {
        static std::atomic<int> counter{0};
        std::string base = "hvc" + tag.substr(0, 8) + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
        client_ = base + "-c";
        gateway_ = base + "-g";
        if (geteuid() != 0) {
            error_ = "needs root";
            return;
        }
        auto r = run_command({"/bin/sh", script("netns-up.sh"), client_, gateway_, client_addr_,
                              gateway_addr_, std::to_string(prefix)},
                             {}, 30000);
        if (r.status != 0) {
            error_ = "netns-up.sh failed: " + r.err;
            return;
        }
        mkdir(HVC_BUILD_DIR "/subproc-state", 0700);
        mkdir(beds_folder().c_str(), 0700);
        if (mkdir(client_state().c_str(), 0700) != 0) {
            error_ = "cannot make " + client_state();
            return;
        }
        up_ = true;
    }
    ~netns_pair()
    {
        // Also after a failed or timed-out start: the script skips what is not there.
        if (!client_.empty() && geteuid() == 0)
            run_command({"/bin/sh", script("netns-down.sh"), client_, gateway_}, {}, 30000);
        std::error_code ec;
        if (!client_.empty())
            std::filesystem::remove_all(client_state(), ec);
    }
    netns_pair(const netns_pair &) = delete;
    netns_pair &operator=(const netns_pair &) = delete;

    bool ok() const { return up_; }
    const std::string &error() const { return error_; }
    const std::string &client() const { return client_; }
    const std::string &gateway() const { return gateway_; }
    const std::string &client_addr() const { return client_addr_; }
    const std::string &gateway_addr() const { return gateway_addr_; }
    std::string client_resolv() const { return "/etc/netns/" + client_ + "/resolv.conf"; }
    // /etc/ppp as the client namespace's processes see it.
    std::string client_ppp_dir() const { return "/etc/netns/" + client_ + "/ppp"; }

    // "ip netns exec NS" followed by argv: the start of a command line for
    // a program that is to run in the namespace.
    static std::vector<std::string> exec_in(const std::string &ns, const std::vector<std::string> &argv)
    {
        std::vector<std::string> all{ip_program(), "netns", "exec", ns};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
    // exec_in for the client namespace, with the pair's own subproc state
    // folder in place of the build's (a mount of the namespace's own; the
    // program keeps the process that `ip netns exec` started).
    std::vector<std::string> client_exec(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> all = exec_in(client_, {"/bin/sh", "-c",
                                                         "mount --bind \"$1\" \"$2\" || exit 127; shift 2; exec \"$@\"",
                                                         "hvc-bed", client_state(), HVC_BUILD_DIR "/subproc-state"});
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
    // The pair's subproc state folder as this process sees it.
    std::string client_state() const { return beds_folder() + "/" + client_; }
    command_result in_client(const std::vector<std::string> &argv, std::string_view input = {},
                             int timeout_ms = 30000) const
    {
        return run_command(client_exec(argv), input, timeout_ms);
    }
    command_result in_gateway(const std::vector<std::string> &argv, std::string_view input = {},
                              int timeout_ms = 30000) const
    {
        return run_command(exec_in(gateway_, argv), input, timeout_ms);
    }

private:
    static std::string beds_folder() { return HVC_BUILD_DIR "/subproc-beds"; }
    static std::string script(const char *name)
    {
        return std::string(HVC_SOURCE_DIR) + "/testbed/netns/" + name;
    }

    std::string client_addr_, gateway_addr_;
    std::string client_, gateway_, error_;
    bool up_ = false;
};

}  // namespace hvc::test
