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

#include <cstring>
#include <filesystem>

namespace {

using hvc::test::MacRoot;

TEST(PredefServices, TableLookupsAndNames)
{
    const predef_serv_t *first = get_all_predef_servs();
    EXPECT_EQ(get_predef_servinfo(SERV_ID_AV_MSCAN), first) << "1024 is the first row";
    EXPECT_EQ(get_predef_servinfo(SERV_ID_MAIN_GUI), nullptr);
    const predef_serv_t *fw = get_predef_servinfo(SERV_ID_FIREWALL);
    ASSERT_NE(fw, nullptr);
    EXPECT_STREQ(fw->label, "com.quorvane.hvcappfw");
    EXPECT_STREQ(fw->plist, "com.quorvane.halvicorder.appfw.plist");
    EXPECT_EQ(fw->force_stop, force_stop_appfw);
    EXPECT_EQ(get_predef_servinfo(SERV_ID_AV_RTSCAN)->force_stop, get_predef_servinfo(SERV_ID_AV_MSCAN)->force_stop);
    int rows = 0;
    for (const predef_serv_t *row = first; row->id != -1; ++row)
        ++rows;
    EXPECT_EQ(rows, 7);
    const std::pair<int, const char *> names[] = {{0, "service control"}, {4, "main gui"},  {512, "av rtscan"},
                                                  {8192, "misc agent"},   {128, "unknown service"}, {-1, "unknown service"}};
    for (const auto &[id, name] : names)
        EXPECT_STREQ(get_servname_byid(id), name) << id;
}

TEST(PredefServices, WebfilterDaemonIgnoringSigtermIsKilledAndItsKextUnloaded)
{
    hvc::test::ProcsLock procs(true);
    MacRoot root;
    const std::string tools = std::string(HVC_BUILD_DIR) + "/testbed/mactools/";
    for (const auto &[tool, dir] : {std::pair{"kextload", "/sbin"}, {"kextunload", "/sbin"}, {"kextstat", "/usr/sbin"}}) {
        std::filesystem::create_directories(root.path(dir));
        std::filesystem::create_symlink(tools + tool, root.path(std::string(dir) + "/" + tool));
    }
    ASSERT_EQ(ps_load_kext("com.quorvane.hvc.kext.hvcwfnke", 1), 0);
    ASSERT_EQ(ps_kext_is_run("com.quorvane.hvc.kext.hvcwfnke"), 1);

    // A program whose path ends in srvkagent and that shrugs off SIGTERM.
    const std::string fake = root.path("/srvkagent");
    std::filesystem::copy_file("/bin/sleep", fake);
    const pid_t daemon = fork();
    if (daemon == 0) {
        signal(SIGTERM, SIG_IGN);
        execl(fake.c_str(), "srvkagent", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && ps_get_pid("srvkagent") != daemon; ++i)
        usleep(20000);
    ASSERT_EQ(ps_get_pid("srvkagent"), daemon);

    hvcc_set_root_log_file("servctl.log");
    hvcc_set_log_level(3);
    force_stop_webfilter();
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(ps_kext_is_run("com.quorvane.hvc.kext.hvcwfnke"), 0);
    const std::string log = root.read(std::string(MacRoot::support_dir) + "/Logs/servctl.log").value_or("");
    for (const char *line : {"stop webfilter service", "send SIGTERM to webfilter daemon", "send SIGKILL to webfilter daemon",
                             "succedded in stopping webfilter daemon", "kextunload com.quorvane.hvc.kext.hvcwfnke :0",
                             "succedded in unloading webfilter's nke", "finish stopping webfilter service"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("[servctl.log:"), std::string::npos);
}

} // namespace
