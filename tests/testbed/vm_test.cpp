// The engine against the real pppd and the kernel's PPP, which this host's
// kernel lacks: testbed/vm/make-vm builds a small machine from Debian's
// kernel and packages with the project built without sanitizers, and
// testbed/vm/run-vm boots it under qemu's software emulation. Inside,
// testbed/vm/vm-cases runs one case and reports on the serial console.
#include "support/command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>


namespace {

const std::string source_dir = HVC_SOURCE_DIR;
const std::string vm_dir = HVC_BUILD_DIR "/vm";

// Seconds a machine may run; its own waits end well before.
constexpr int machine_seconds = 420;

std::string find_in_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string candidate = dirs.substr(at, colon - at) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return {};
}

class VmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            skip_reason_ = "needs root: the machine's cases make network namespaces and start pppd";
            return;
        }
        if (find_in_path("qemu-system-x86_64").empty()) {
            skip_reason_ = "qemu-system-x86_64 is missing (scripts/install-deps installs qemu-system-x86)";
            return;
        }
        // Parallel test processes take turns inside make-vm; after the first
        // the image is up to date and this returns at once.
        auto r = hvc::test::run_command({"/bin/sh", source_dir + "/testbed/vm/make-vm", source_dir, vm_dir}, {},
                                        1800 * 1000);
        if (r.status != 0)
            build_error_ = "make-vm failed (status " + std::to_string(r.status) + (r.timed_out ? ", timed out" : "") +
                           "):\n" + r.err + r.out;
    }

    void SetUp() override
    {
        if (!skip_reason_.empty())
            GTEST_SKIP() << skip_reason_;
        ASSERT_TRUE(build_error_.empty()) << build_error_;
    }

    // Boots the machine for one case; the console is also kept in VM_DIR.
    static std::string boot(const std::string &name, const std::vector<std::string> &kernel_args)
    {
        std::vector<std::string> argv = {"/bin/sh", source_dir + "/testbed/vm/run-vm", vm_dir,
                                         std::to_string(machine_seconds)};
        argv.insert(argv.end(), kernel_args.begin(), kernel_args.end());
        // run-vm's own time limit ends qemu first; this one only guards it.
        auto r = hvc::test::run_command(argv, {}, (machine_seconds + 60) * 1000);
        std::string console = r.out + r.err;
        std::ofstream(vm_dir + "/console-" + name + ".log") << console;
        if (r.status == 124)
            console += "\n[run-vm: the machine ran out of its " + std::to_string(machine_seconds) + " s]\n";
        return console;
    }

    // The case's own verdict line, and the whole console when it is not PASS.
    static void expect_pass(const std::string &name, const std::string &console)
    {
        ASSERT_NE(console.find("VM: up after"), std::string::npos)
            << "the machine never reached its init:\n" << console;
        const std::string verdict = "VM-RESULT " + name + " ";
        std::size_t at = console.find(verdict);
        ASSERT_NE(at, std::string::npos) << "the case " << name << " gave no result:\n" << console;
        std::string line = console.substr(at, console.find('\n', at) - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        EXPECT_EQ(line, verdict + "PASS") << console;
    }

    static std::string skip_reason_;
    static std::string build_error_;
};

std::string VmTest::skip_reason_;
std::string VmTest::build_error_;

// The machine itself: two real pppds bring up a link between two network
// namespaces, and a ping crosses it.
TEST_F(VmTest, TwoRealPppdsBringUpALink)
{
    expect_pass("pppd-pair", boot("pppd-pair", {"hvc.case=pppd-pair"}));
}

// sslvpn_cli with subproc and the real pppd, through hvc_testgw whose PPP
// side is a second real pppd: the line discipline wait, the address from
// IPCP, routes and name servers, a ping through the tunnel, and everything
// restored after the disconnect. Version 0 carries HDLC frames and gets a
// split-tunnel list; version 1 carries bare packets and the default route.
TEST_F(VmTest, TunnelVersion0AgainstRealPppd)
{
    expect_pass("tunnel-v0", boot("tunnel-v0", {"hvc.case=tunnel", "hvc.version=0"}));
}

TEST_F(VmTest, TunnelVersion1AgainstRealPppd)
{
    expect_pass("tunnel-v1", boot("tunnel-v1", {"hvc.case=tunnel", "hvc.version=1"}));
}

} // namespace
