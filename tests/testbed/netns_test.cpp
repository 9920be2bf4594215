// The namespace pair the tunnel tests run in: testbed/netns/ and
// tests/support/netns.h.
#include "support/netns.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using hvc::test::netns_pair;

namespace {

// Looks under both /run/netns and /var/run/netns, so the check holds whichever of the two paths
// the namespace file appears under.
bool namespace_exists(const std::string &name)
{
    return fs::exists("/run/netns/" + name) || fs::exists("/var/run/netns/" + name);
}

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

TEST(Netns, PairIsJoinedAndSeparate)
{
    // Namespaces need root, so without it the test is skipped rather than failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces";
    netns_pair ns("nt");
    ASSERT_TRUE(ns.ok()) << ns.error();
    // One ping with a 2 s wait; status 0 means the client namespace reached the gateway address
    // across the pair.
    auto ping = ns.in_client({"/bin/ping", "-c", "1", "-W", "2", ns.gateway_addr()});
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    auto route = ns.in_client({hvc::test::ip_program(), "-4", "route", "show", "default"});
    // The expected text keeps the space that ip prints before the newline.
    EXPECT_EQ(route.out, "default via 10.77.0.1 dev veth0 \n");
    // The gateway has no way out: nothing reaches beyond the pair.
    route = ns.in_gateway({hvc::test::ip_program(), "-4", "route", "show", "default"});
    // Empty output means the gateway namespace has no default route at all.
    EXPECT_EQ(route.out, "");

    // resolv.conf and /etc/ppp are the client namespace's own.
    auto resolv = ns.in_client({"/bin/cat", "/etc/resolv.conf"});
    EXPECT_EQ(resolv.out, "nameserver 10.77.0.1\n");
    // The file written into client_ppp_dir() must then read back as /etc/ppp/resolv.conf inside
    // the client namespace.
    std::ofstream(ns.client_ppp_dir() + "/resolv.conf") << "nameserver 10.200.0.53\n";
    auto ppp = ns.in_client({"/bin/cat", "/etc/ppp/resolv.conf"});
    EXPECT_EQ(ppp.out, "nameserver 10.200.0.53\n");
    // Passes when the host has no /etc/ppp/resolv.conf or its text differs from what the namespace
    // saw.
    EXPECT_FALSE(fs::exists("/etc/ppp/resolv.conf") && read_file("/etc/ppp/resolv.conf") == ppp.out)
        << "the namespace's /etc/ppp leaked into the host's";
}

TEST(Netns, TeardownRemovesEverythingEvenWithProcessesInside)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces";
    std::string client, gateway;
    {
        netns_pair ns("td", "192.168.250.2", "192.168.250.1", 30);
        ASSERT_TRUE(ns.ok()) << ns.error();
        client = ns.client();
        gateway = ns.gateway();
        EXPECT_TRUE(namespace_exists(client));
        auto addr = ns.in_client({hvc::test::ip_program(), "-4", "-o", "addr", "show", "veth0"});
        EXPECT_NE(addr.out.find("192.168.250.2/30"), std::string::npos) << addr.out;
        // A process left running keeps a namespace alive unless it is ended.
        auto started = ns.in_gateway({"/bin/sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"});
        ASSERT_EQ(started.status, 0);
    }
    EXPECT_FALSE(namespace_exists(client));
    EXPECT_FALSE(namespace_exists(gateway));
    EXPECT_FALSE(fs::exists("/etc/netns/" + client));
    EXPECT_FALSE(fs::exists("/etc/netns/" + gateway));
}

TEST(Netns, ParallelPairsWithSameAddressesDoNotMeet)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces";
    // Both pairs use the default addresses; only their prefixes differ, which must still give
    // distinct namespace names.
    netns_pair a("pa"), b("pb");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_NE(a.client(), b.client());
    auto r = a.in_client({hvc::test::ip_program(), "route", "add", "10.99.0.0/16", "dev", "veth0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Empty output means the route added in pair a is not visible in pair b.
    auto seen = b.in_client({hvc::test::ip_program(), "-4", "route", "show", "10.99.0.0/16"});
    EXPECT_EQ(seen.out, "");
}

TEST(Netns, ScriptRefusesBadNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces";
    std::string up = std::string(HVC_SOURCE_DIR) + "/testbed/netns/netns-up.sh";
    // Argument sets: a name with "..", a name with a space, the same name twice, and an address
    // carrying ";id"; the script must refuse each one with a non-zero status.
    for (std::vector<std::string> args : {std::vector<std::string>{"../x", "y"}, {"a b", "y"}, {"x", "x"},
                                         {"x", "y", "10.0.0.1;id", "10.0.0.2", "24"}}) {
        std::vector<std::string> argv{"/bin/sh", up};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = hvc::test::run_command(argv);
        EXPECT_NE(r.status, 0) << args[0];
    }
    // No namespace named "x" may remain after the refused runs.
    EXPECT_FALSE(namespace_exists("x"));
}
