// The predefined service table and a force-stop routine run against a real
// process and the kext tool stand-ins.
#include "common/serv_api/serv_ctl/predefine_services.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"
#include "common/dbuf/psutils.h"
#include "common/log.h"
#include "support/mac_root.h"
#include "procs_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <filesystem>

namespace {

using hvc::test::MacRoot;

TEST(PredefServices, TableLookupsAndNames)
{
    // The table is walked as an array from this first row until a row whose id is -1; lookups by
    // id return pointers into that same array, so the first row's lookup compares equal to it.
    const predef_serv_t *first = get_all_predef_servs();
    EXPECT_EQ(get_predef_servinfo(SERV_ID_AV_MSCAN), first) << "1024 is the first row";
    // Main gui has no row, so the lookup is null, yet get_servname_byid(4) below still names it:
    // names cover ids that the table lacks.
    EXPECT_EQ(get_predef_servinfo(SERV_ID_MAIN_GUI), nullptr);
    const predef_serv_t *fw = get_predef_servinfo(SERV_ID_FIREWALL);
    ASSERT_NE(fw, nullptr);
    EXPECT_STREQ(fw->label, "com.quorvane.hvcappfw");
    EXPECT_STREQ(fw->plist, "com.quorvane.halvicorder.appfw.plist");
    EXPECT_EQ(fw->force_stop, force_stop_appfw);
    // Both scanner ids share one force-stop routine; force_stop_av is tested against the fmon and
    // scanunit fakes further down.
    EXPECT_EQ(get_predef_servinfo(SERV_ID_AV_RTSCAN)->force_stop, get_predef_servinfo(SERV_ID_AV_MSCAN)->force_stop);
    int rows = 0;
    // Counting up to the -1 sentinel gives the row count; the sentinel itself is not counted.
    for (const predef_serv_t *row = first; row->id != -1; ++row)
        ++rows;
    EXPECT_EQ(rows, 7);
    // 128 and -1 have no name, and both fall back to "unknown service".
    const std::pair<int, const char *> names[] = {{0, "service control"}, {4, "main gui"},  {512, "av rtscan"},
                                                  {8192, "misc agent"},   {128, "unknown service"}, {-1, "unknown service"}};
    for (const auto &[id, name] : names)
        EXPECT_STREQ(get_servname_byid(id), name) << id;
}

TEST(PredefServices, WebfilterDaemonIgnoringSigtermIsKilledAndItsKextUnloaded)
{
    // Held exclusively because the routine finds srvkagent by program name across the whole
    // machine.
    hvc::test::ProcsLock procs(true);
    MacRoot root;
    const std::string tools = std::string(HVC_BUILD_DIR) + "/testbed/mactools/";
    for (const auto &[tool, dir] : {std::pair{"kextload", "/sbin"}, {"kextunload", "/sbin"}, {"kextstat", "/usr/sbin"}}) {
        std::filesystem::create_directories(root.path(dir));
        std::filesystem::create_symlink(tools + tool, root.path(std::string(dir) + "/" + tool));
    }
    ASSERT_EQ(ps_load_kext("com.quorvane.hvc.kext.hvcwfnke", 1), 0);
    ASSERT_EQ(ps_kext_is_run("com.quorvane.hvc.kext.hvcwfnke"), 1);

    // The suite's srvkagent, a program that shrugs off SIGTERM.
    const std::string fake = root.path(std::string(MacRoot::support_dir) + "/bin/srvkagent");
    std::filesystem::create_directories(root.path(std::string(MacRoot::support_dir) + "/bin"));
    // A copy of sleep, so that the process runs from the suite's srvkagent path.
    std::filesystem::copy_file("/bin/sleep", fake);
    const pid_t daemon = fork();
    if (daemon == 0) {
        // A signal set to SIG_IGN stays ignored across exec, so the copied sleep cannot be ended
        // by SIGTERM, only by SIGKILL.
        signal(SIGTERM, SIG_IGN);
        execl(fake.c_str(), "srvkagent", "60", static_cast<char *>(nullptr));
        // Reached only if execl failed.
        _exit(127);
    }
    // Polls up to 100 × 20 ms = 2 s until the lookup by name, for uid 0, sees the child that was
    // just forked.
    for (int i = 0; i < 100 && predef_program_pid("srvkagent", 0) != daemon; ++i)
        usleep(20000);
    ASSERT_EQ(predef_program_pid("srvkagent", 0), daemon);

    // The log lands in the suite's Logs folder under the test root, where it is read back below.
    hvcc_set_root_log_file("servctl.log");
    hvcc_set_log_level(3);
    // The log lines below show the order: SIGTERM, then SIGKILL because SIGTERM is ignored, then
    // the kext unload.
    force_stop_webfilter();
    int status = 0;
    // This process is the parent, so it reaps the child here and gets its status.
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(ps_kext_is_run("com.quorvane.hvc.kext.hvcwfnke"), 0);
    const std::string log = root.read(std::string(MacRoot::support_dir) + "/Logs/servctl.log").value_or("");
    // The spelling "succedded" must match what the routine logs.
    for (const char *line : {"stop webfilter service", "send SIGTERM to webfilter daemon", "send SIGKILL to webfilter daemon",
                             "succedded in stopping webfilter daemon", "kextunload com.quorvane.hvc.kext.hvcwfnke :0",
                             "succedded in unloading webfilter's nke", "finish stopping webfilter service"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("[servctl.log:"), std::string::npos);
}

// The kext tools as stand-ins, a log for the routines, and fake suite
// daemons: copies of sleep in the suite's program folder, known by exactly
// that path and by running as root.
class ForceStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string tools = std::string(HVC_BUILD_DIR) + "/testbed/mactools/";
        for (const auto &[tool, dir] : {std::pair{"kextload", "/sbin"}, {"kextunload", "/sbin"}, {"kextstat", "/usr/sbin"}}) {
            std::filesystem::create_directories(root_.path(dir));
            std::filesystem::create_symlink(tools + tool, root_.path(std::string(dir) + "/" + tool));
        }
        hvcc_set_root_log_file("servctl.log");
        hvcc_set_log_level(3);
    }

    static std::string bin() { return std::string(MacRoot::support_dir) + "/bin/"; }

    // as: the user it runs as (root: a suite daemon; another: a user's copy).
    pid_t start_fake(const std::string &name, bool ignore_term, uid_t as = 0)
    {
        const std::string fake = root_.path(bin() + name);
        std::filesystem::create_directories(root_.path(bin()));
        // Overwriting lets one test start a fake of the same name twice, as the epctrl case does.
        std::filesystem::copy_file("/bin/sleep", fake, std::filesystem::copy_options::overwrite_existing);
        if (as != 0)
            std::filesystem::permissions(root_.root(), std::filesystem::perms(0755));
        const pid_t pid = fork();
        if (pid == 0) {
            if (ignore_term)
                signal(SIGTERM, SIG_IGN);
            // Group first: once the uid is dropped, setgid would no longer be allowed. Exit 126
            // tells an id failure apart from exec's 127.
            if (as != 0 && (setgid(as) != 0 || setuid(as) != 0))
                _exit(126);
            execl(fake.c_str(), name.c_str(), "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && predef_program_pid(name.c_str(), as) != pid; ++i)
            usleep(20000);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void.
        EXPECT_EQ(predef_program_pid(name.c_str(), as), pid);
        return pid;
    }

    // The signal that ended a fake, or 0.
    static int ended_by(pid_t pid)
    {
        int status = 0;
        // A pid that was already reaped, or is not our child, yields 0.
        if (waitpid(pid, &status, 0) != pid)
            return 0;
        // A normal exit also yields 0.
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    std::string log() const { return root_.read(std::string(MacRoot::support_dir) + "/Logs/servctl.log").value_or(""); }

    // Declared before root_, so it is built first and released last, after the root is torn down.
    hvc::test::ProcsLock procs_{true};
    MacRoot root_;
};

TEST_F(ForceStop, NetworkExtensionServices)
{
    struct nke_case {
        const char *what;
        void (*routine)();
        const char *daemon; // null: not running
        const char *kext;
        bool kext_loaded;
        std::vector<const char *> lines;
        std::vector<const char *> not_lines;
    };
    // Three paths: a daemon that ends on SIGTERM gets no SIGKILL; with no daemon nothing is
    // signalled; with the kext not loaded, kextunload is not run, but success is still logged.
    const std::vector<nke_case> cases = {
        {"firewall daemon ends on SIGTERM", force_stop_appfw, "hvcappfw", "com.quorvane.hvc.kext.hvcapnke", true,
         {"stop application firewall service", "send SIGTERM to application firewall daemon: ",
          "succedded in stopping application firewall daemon", "kextunload com.quorvane.hvc.kext.hvcapnke :0",
          "succedded in unloading application firewall's nke", "finish stopping application firewall service"},
         {"send SIGKILL to application firewall daemon"}},
        {"web filter not running", force_stop_webfilter, nullptr, "com.quorvane.hvc.kext.hvcwfnke", true,
         {"stop webfilter service", "kextunload com.quorvane.hvc.kext.hvcwfnke :0", "succedded in unloading webfilter's nke",
          "finish stopping webfilter service"},
         {"send SIGTERM to webfilter daemon", "succedded in stopping webfilter daemon"}},
        {"firewall gone and unloaded", force_stop_appfw, nullptr, "com.quorvane.hvc.kext.hvcapnke", false,
         {"succedded in unloading application firewall's nke", "finish stopping application firewall service"},
         {"kextunload com.quorvane.hvc.kext.hvcapnke"}},
    };
    for (const nke_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty log, so lines left by an earlier case cannot satisfy its
        // checks.
        std::filesystem::remove(root_.path(std::string(MacRoot::support_dir) + "/Logs/servctl.log"));
        if (c.kext_loaded) {
            ASSERT_EQ(ps_load_kext(c.kext, 1), 0);
        }
        // These fakes keep SIGTERM's default, so SIGTERM alone must end them.
        const pid_t daemon = c.daemon != nullptr ? start_fake(c.daemon, false) : 0;
        c.routine();
        if (daemon > 0) {
            EXPECT_EQ(ended_by(daemon), SIGTERM);
        }
        EXPECT_EQ(ps_kext_is_run(c.kext), 0);
        const std::string text = log();
        for (const char *line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const char *line : c.not_lines)
            EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
        // Removes the copy so that a later case doesn't find a binary of that name.
        if (c.daemon != nullptr)
            std::filesystem::remove(root_.path(bin() + c.daemon));
    }
}

TEST_F(ForceStop, AvScannerAndItsUnitsAreKilledThenTheKextUnloaded)
{
    ASSERT_EQ(ps_load_kext("com.quorvane.hvc.kext.avkern2", 1), 0);
    // Both fakes ignore SIGTERM, so only SIGKILL can end them, and the log must name fmon's pid.
    const pid_t fmon = start_fake("fmon", true);
    const pid_t unit = start_fake("scanunit", true);
    force_stop_av();
    EXPECT_EQ(ended_by(fmon), SIGKILL);
    EXPECT_EQ(ended_by(unit), SIGKILL);
    EXPECT_EQ(ps_kext_is_run("com.quorvane.hvc.kext.avkern2"), 0);
    EXPECT_NE(log().find("send SIGTERM to av daemon: " + std::to_string(fmon)), std::string::npos) << log();
    EXPECT_NE(log().find("succedded in stop av realtime scan daemon"), std::string::npos);
}

TEST_F(ForceStop, EndpointControlAndSsoAgent)
{
    // Endpoint control: SIGTERM, and its pid file goes (also when it is
    // not running).
    root_.write("/var/run/epctrld.pid", "1");
    // Checks that the pid file goes both when the daemon runs and when it doesn't.
    const pid_t ep = start_fake("epctrl", false);
    force_stop_epctl();
    EXPECT_EQ(ended_by(ep), SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(root_.path("/var/run/epctrld.pid")));
    // A stale pid file with no process behind it is still removed.
    root_.write("/var/run/epctrld.pid", "1");
    force_stop_epctl();
    EXPECT_FALSE(std::filesystem::exists(root_.path("/var/run/epctrld.pid")));

    // A user's own copy of the suite's program is not root's to stop.
    const pid_t users = start_fake("epctrl", false, 65534);
    force_stop_epctl();
    // Signal 0 only tests that the process still exists.
    EXPECT_EQ(kill(users, 0), 0) << "root stopped a user's process";
    // Cleans up by hand, since the routine left it running.
    kill(users, SIGKILL);
    EXPECT_EQ(ended_by(users), SIGKILL);

    // The SSO launch agent runs as the user at the console: asked with
    // SIGUSR1, and the routine returns once it is gone.
    root_.write("/dev/console", "");
    // The console's owner is taken as the user the agent runs as, so it is set to the fake's uid.
    ASSERT_EQ(chown(root_.path("/dev/console").c_str(), 65534, 65534), 0);
    const pid_t agent = start_fake("kavoagent_launchagent", false, 65534);
    const auto t0 = std::chrono::steady_clock::now();
    force_stop_kavoagent_agent();
    EXPECT_EQ(ended_by(agent), SIGUSR1);
    // The routine waits for the agent to end, but must return well inside 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

} // namespace
