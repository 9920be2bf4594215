// The daemon's run tools driven through the client interface: the suite
// programs they start (stand-ins that record how they were called), the
// databases they clear, the quarantine they restore and cull, the
// configuration they import through the hxconfig stand-in, the reinstall
// from the backup folder; and the force-stop request.
#include "common/db/alertdb.h"
#include "common/db/db_api.h"
#include "common/dbuf/psutils.h"
#include "common/gmsg.h"
#include "common/hvc_shm.h"
#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/antivirus/quarantine.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/appfirwall/fwdb.h"
#include "common/serv_api/serv_ctl/hvcservctl_api.h"
#include "common/serv_api/serv_ctl/predefine_services.h"
#include "common/serv_api/webfilter/wfdb.h"
#include "support/mac_root.h"
#include "procs_lock.h"
#include "servctl_process.h"
#include "suite_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hvc::test::MacRoot;
using hvc::test::wait_for;

// These support paths are layout paths inside the private root and go through root_.path(),
// root_.read() or root_.write() before use. mactools and launchctl_bin are real build-tree paths
// and are used as they stand.
const std::string support = MacRoot::support_dir;
const std::string bin_dir = support + "/bin";
const std::string data_dir = support + "/data";
const std::string quarantine_dir = support + "/data/quarantine";
// The trailing slash lets a program name be appended directly, as in mactools + "recorder".
const std::string mactools = std::string(HVC_BUILD_DIR) + "/testbed/mactools/";
const std::string launchctl_bin = std::string(HVC_BUILD_DIR) + "/testbed/launchctl/launchctl";

// This deleter makes msg_ptr free its message with gmsg_release rather than delete, so a request's
// argument message is released once run_tool returns.
struct msg_release {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using msg_ptr = std::unique_ptr<gmsg_t, msg_release>;

using arg_value = std::variant<int, std::string>;
using arg_list = std::vector<std::pair<std::string, arg_value>>;

// The nested argument message of a run-tool request; none for an empty list.
msg_ptr tool_args(const arg_list &list)
{
    // An empty list yields a null pointer, so run_tool passes no argument message at all rather
    // than an empty one.
    if (list.empty())
        return nullptr;
    msg_ptr m(gmsg_create(0, 0));
    for (const auto &[key, value] : list) {
        // Each pair becomes one field of the message: an int through gmsg_add_int, anything else
        // through gmsg_add_str under the same key.
        if (const int *i = std::get_if<int>(&value))
            gmsg_add_int(m.get(), key.c_str(), *i);
        else
            gmsg_add_str(m.get(), key.c_str(), std::get<std::string>(value).c_str());
    }
    return m;
}

// One run of a recorder stand-in.
struct call {
    std::string name;
    pid_t pid = 0;
    bool quiet = false;
    std::vector<std::string> args;
};

// This splits on every separator and keeps empty fields. "a\t\tb" gives {"a", "", "b"}, and an
// empty line gives no fields.
std::vector<std::string> split(const std::string &line, char sep)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep))
        out.push_back(field);
    // getline drops an empty last field, so it is added back here. "a\tb\t" gives {"a", "b", ""},
    // which matters when a program's last argument is empty.
    if (!line.empty() && line.back() == sep)
        out.emplace_back();
    return out;
}

// Counts the rows a query returns in one database file, on a connection of
// its own; -1 when the file or the table cannot be read.
int count_rows(const std::string &db_file, const std::string &sql)
{
    // Only the first column of the first row is read, so the helper serves both COUNT(*) queries
    // and a single rowid lookup. A failed open, a failed query or an empty result all give -1, and
    // so does a NULL field, through the "-1" default. A non-numeric text field gives 0 through
    // atoi.
    db_conn_t *conn = db_open(db_file.c_str());
    if (conn == nullptr)
        return -1;
    db_result_t *res = db_query(conn, sql.c_str());
    // The result is checked for null before PQntuples_inter is asked for its row count, so a query
    // on a dropped table falls to -1 here.
    const int n = res != nullptr && PQntuples_inter(res) > 0 ? std::atoi(db_get_str_by_index(res, 0, 0, "-1")) : -1;
    db_result_clear(res);
    db_close(conn);
    return n;
}

// This runs a statement on a connection of its own and returns db_update's result as it stands.
// Only a failed open gives -1 from here; callers expect 0 for success.
int exec_sql(const std::string &db_file, const std::string &sql)
{
    db_conn_t *conn = db_open(db_file.c_str());
    if (conn == nullptr)
        return -1;
    const int rc = db_update(conn, sql.c_str());
    db_close(conn);
    return rc;
}

// The receive thread writes msgs through collect while test code reads it, so every access takes
// lock.
struct received {
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> msgs; // control and message type
};

// This is the client's message callback, running on the receive thread. It keeps only each
// message's control and message type, in arrival order, and always returns 0.
int collect(hvcservctl_t *, int, gmsg_t *msg, void *user)
{
    auto *r = static_cast<received *>(user);
    std::lock_guard<std::mutex> g(r->lock);
    r->msgs.emplace_back(msg->ctrl_type, msg->msg_type);
    return 0;
}

// A daemon in a private macOS layout with the suite's programs as recorder
// stand-ins, and the main GUI registered with it. Tests that run programs
// the force-stop routines look for (fmon, epctrl...) hold the process lock
// exclusively.
class ServctlTools : public ::testing::Test {
protected:
    // The flag is passed to ProcsLock; ServctlToolsSuitePrograms passes true and every other
    // fixture shares the lock.
    explicit ServctlTools(bool exclusive = false) : procs_(exclusive) {}

    void SetUp() override
    {
        for (const std::string &dir : {bin_dir, quarantine_dir, std::string("/bin"), std::string("/Library/LaunchDaemons")})
            fs::create_directories(root_.path(dir));
        fs::create_symlink(launchctl_bin, root_.path("/bin/launchctl"));
        fs::create_symlink(mactools + "hxconfig", root_.path(bin_dir + "/hxconfig"));
        // Copies, not links: the force-stop routines and ps_safe_kill know
        // a process by the path of its executable.
        for (const char *program : {"vulscan", "hvcupdate", "fmon", "hvclogupload"})
            fs::copy_file(mactools + "recorder", root_.path(bin_dir + "/" + program));
    }

    // The client disconnects before the daemon is awaited: the main GUI is its only service, and
    // wait() expects the daemon to exit with 0 once that service has left.
    void TearDown() override
    {
        if (client_ != nullptr)
            hvcservctl_disconnect(client_);
        if (daemon_) {
            EXPECT_EQ(daemon_->wait(), 0) << "the daemon ends when its last service leaves";
            daemon_.reset();
        }
        // Every variable set through daemon_env is removed again, so the next test's daemon does
        // not inherit it.
        for (const char *var : set_env_)
            unsetenv(var);
    }

    // Environment of the daemon and of everything it starts.
    void daemon_env(const char *name, const char *value)
    {
        // The variable is set in the test process, and the daemon inherits it only if this runs
        // before start(). Only the pointer is kept for TearDown, so callers pass string literals.
        setenv(name, value, 1);
        set_env_.push_back(name);
    }

    // The order matters here. The daemon starts first, the socket file is awaited, then the client
    // connects, registers as the main GUI, sets the callback and only then starts receiving.
    // Messages that arrive after that reach collect.
    void start()
    {
        // Not /dev/null: the programs it starts without "&> /dev/null"
        // inherit it.
        daemon_ = std::make_unique<hvc::test::ServctlDaemonProcess>(std::vector<std::string>{"-f", "-l", "3"},
                                                                     root_.path("/var/run/daemon.out"));
        ASSERT_TRUE(wait_for([&] { return fs::exists(root_.path("/var/run/hvcservctl.sock")); }));
        // The socket file appears at bind, a moment before the daemon
        // listens: a refused connection is tried again.
        ASSERT_TRUE(wait_for([&] { return (client_ = hvcservctl_connect()) != nullptr; }));
        // Registration as the main GUI is what the cullage test relies on to receive the daemon's
        // notice in got_.
        ASSERT_EQ(hvcservctl_register(client_, SERV_ID_MAIN_GUI), 0);
        hvcservctl_set_callbak(client_, collect, &got_);
        ASSERT_EQ(hvcservctl_start_recv(client_), 0);
    }

    // The argument message lives only for the call. An empty list sends a null message, and the
    // daemon's reply code is returned unchanged.
    int run_tool(int tool, const arg_list &args = {})
    {
        msg_ptr m = tool_args(args);
        return hvcservctl_run_tool(client_, tool, m.get());
    }

    // A missing log reads as "", so the find() checks on it fail instead of throwing.
    std::string log() const { return root_.read(support + "/Logs/servctl.log").value_or(""); }

    // The recorders' call log is reread on every call. A line with fewer than three fields is
    // skipped, for instance a line still being written. "fmon\t123\tquiet\t-q" gives name fmon,
    // pid 123, quiet true and args {"-q"}.
    std::vector<call> calls() const
    {
        std::vector<call> out;
        std::istringstream in(root_.read("/var/run/mactools-calls.log").value_or(""));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f = split(line, '\t');
            if (f.size() < 3)
                continue;
            out.push_back({f[0], static_cast<pid_t>(std::atoi(f[1].c_str())), f[2] == "quiet",
                           std::vector<std::string>(f.begin() + 3, f.end())});
        }
        return out;
    }

    // The next recorded call after the first `seen`, waited for.
    std::optional<call> next_call(size_t seen) const
    {
        std::optional<call> found;
        wait_for([&] {
            std::vector<call> all = calls();
            if (all.size() <= seen)
                return false;
            found = all[seen];
            return true;
        });
        return found;
    }

    // procs_ is declared first, so it is built first and destroyed last, and the process lock
    // stays held while the root and the daemon are torn down.
    hvc::test::ProcsLock procs_;
    MacRoot root_;
    std::unique_ptr<hvc::test::ServctlDaemonProcess> daemon_;
    hvcservctl_t *client_ = nullptr;
    received got_;
    std::vector<const char *> set_env_;
};

// This fixture is for tests whose programs the force-stop routines look for. It takes the process
// lock exclusively so no other test's processes run alongside.
class ServctlToolsSuitePrograms : public ServctlTools {
protected:
    ServctlToolsSuitePrograms() : ServctlTools(true) {}
};

TEST_F(ServctlToolsSuitePrograms, ProgramToolsStartTheSuiteProgramsInTheBackground)
{
    // hvcupdate stays: its reply must not wait for it.
    daemon_env("MACTOOLS_STAY_hvcupdate", "30");
    start();
    const std::string bin = root_.path(bin_dir);
    // The trailing slash matters: fmon's -o and -s arguments are expected with the data folder
    // ending in "/".
    const std::string data = root_.path(data_dir) + "/";
    struct program_case {
        int tool;
        arg_list args;
        const char *program;
        bool quiet;
        std::vector<std::string> argv;
    };
    // Each row gives a tool id and its arguments, the program expected to start, whether it runs
    // quiet, and its exact argv. The fmon rows show how ScanType is read: 2 with ScanDir gives
    // "-d" and that folder, 1 gives "-q" with no folder, and no arguments or ScanType 7 give "-d
    // /" with ScanDir ignored.
    const std::vector<program_case> cases = {
        {1, {}, "vulscan", false, {"0"}},
        {1, {{"ScanType", 3}}, "vulscan", false, {"3"}},
        {5, {}, "hvcupdate", false, {}},
        {5, {{"Language", "ja"}}, "hvcupdate", false, {"-l", "ja"}},
        {9, {{"ScanType", 2}, {"ScanDir", "/Users/alice/My Files"}}, "fmon", true,
         {"-d", "/Users/alice/My Files", "-o", data, "-s", data, "--unit", bin}},
        {9, {{"ScanType", 1}}, "fmon", true, {"-q", "-o", data, "-s", data, "--unit", bin}},
        {9, {}, "fmon", true, {"-d", "/", "-o", data, "-s", data, "--unit", bin}},
        {9, {{"ScanType", 7}, {"ScanDir", "/Users/alice"}}, "fmon", true, {"-d", "/", "-o", data, "-s", data, "--unit", bin}},
        {12, {}, "hvclogupload", false, {}},
        {12, {{"StopLog", 0}}, "hvclogupload", false, {}},
    };
    for (const program_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tool " << c.tool << " " << c.program << " " << c.argv.size() << " args");
        // Recorded calls are counted before the request, so next_call returns the call this
        // request started and not an earlier one.
        const size_t seen = calls().size();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run_tool(c.tool, c.args), 0);
        // The reply must come within 10 s even though hvcupdate stays for 30 s, so the daemon must
        // not wait for the program.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        const std::optional<call> got = next_call(seen);
        ASSERT_TRUE(got.has_value()) << log();
        EXPECT_EQ(got->name, c.program);
        EXPECT_EQ(got->args, c.argv);
        EXPECT_EQ(got->quiet, c.quiet);
        // Only hvcupdate is kept running by its environment variable. The second request is sent
        // while it is still alive, and the call count checked at the end shows that second request
        // started nothing.
        if (got->name == "hvcupdate") {
            EXPECT_EQ(kill(got->pid, 0), 0) << "answered while the program still runs";
            // One updater at a time: asked again meanwhile, the daemon
            // answers and starts nothing.
            EXPECT_EQ(run_tool(5), 0);
            // The updater is killed once the duplicate request has been answered, so the wait
            // below does not take its full 30 s.
            kill(got->pid, SIGKILL);
        }
        // The next request finds this program ended.
        EXPECT_TRUE(wait_for([&] { return kill(got->pid, 0) != 0; }));
    }
    // The pause gives any extra start time to be recorded before the calls are counted. Exactly
    // one call per case means the duplicate hvcupdate request started nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls().size(), cases.size()) << "one program per request, none while it runs";
    EXPECT_NE(log().find("hvcupdate still runs, not started again"), std::string::npos);
    EXPECT_NE(log().find("run tool with id 9"), std::string::npos);
    // This is the log line for the ScanType 1 case: the full fmon command with -q and the data
    // folder.
    EXPECT_NE(log().find("run av scan: " + bin + "/fmon -q -o " + data), std::string::npos) << log();
}

// Row counts of the stores the database tools change.
struct db_counts {
    int wf_blocked, wf_threats, fw_blocked, alerts, unread, av_unread;
    // The defaulted == compares all six fields, and operator<< below lets gtest print both sides
    // when a comparison fails.
    bool operator==(const db_counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const db_counts &c)
{
    return os << "{wf " << c.wf_blocked << "/" << c.wf_threats << ", fw " << c.fw_blocked << ", alerts " << c.alerts
              << " unread " << c.unread << " av " << c.av_unread << "}";
}

TEST_F(ServctlTools, DatabaseToolsAnswerWithTheStoresResult)
{
    const std::string wf = root_.path(data_dir + "/wf.db");
    const std::string fw = root_.path(data_dir + "/fw.db");
    const std::string alerts = root_.path(HVCALERTDB_PATH);
    // The test process opens the three stores through the same APIs, so seed() can recreate and
    // fill them with wfdb_init, fwdb_init and hvcalertdb_init.
    ASSERT_EQ(wfdb_open(), 0);
    ASSERT_EQ(fwdb_open(), 0);
    ASSERT_EQ(hvcalertdb_open(), 0);
    start();

    // seed() brings every store back to one known state before each case: each table is recreated,
    // emptied and filled. A spoiled case drops a table, and the next seed's init brings it back.
    auto seed = [&] {
        ASSERT_EQ(wfdb_init(), 0);
        ASSERT_EQ(fwdb_init(), 0);
        ASSERT_EQ(hvcalertdb_init(), 0);
        ASSERT_EQ(exec_sql(wf, "DELETE FROM wfBlockedUrls;"), 0);
        // Under counts(), categories 1 and 5 are plain blocks and 26 and 86 fall in the threat
        // list, which gives 2 and 2.
        for (const int category : {1, 5, 26, 86}) // two plain blocks, two threats
            ASSERT_EQ(wfdb_write_url("h.example", "http://h.example/", 1, 2, category, "alice"), 0);
        ASSERT_EQ(exec_sql(fw, "DELETE FROM fwBlockedApps;"), 0);
        for (const int app : {11, 12, 13})
            ASSERT_EQ(fwdb_write_app("127.0.0.1", 443, app, 1, "alice", ""), 0);
        ASSERT_EQ(exec_sql(alerts, "DELETE FROM hvcalerts;"), 0);
        // Five alerts: status 0 marks four as unread, two of them from antivirus, one each from
        // firewall and webfilter. The fifth, with status 1, is already read.
        for (const char *row : {"'antivirus', 'virus one', 0", "'antivirus', 'virus two', 0", "'firewall', 'blocked', 0",
                                "'webfilter', 'site', 0", "'firewall', 'old', 1"})
            ASSERT_EQ(exec_sql(alerts, std::string("INSERT INTO hvcalerts (timeStamp, source, content, status, reserv1) "
                                                   "VALUES(datetime('now'), ") + row + ", 3);"),
                      0);
    };
    auto counts = [&] {
        // The split between plain blocks and threats is by category: IN (26,61,86,88) counts as
        // threats, and every other category counts as a plain block.
        return db_counts{count_rows(wf, "SELECT COUNT(*) FROM wfBlockedUrls WHERE category NOT IN (26,61,86,88);"),
                         count_rows(wf, "SELECT COUNT(*) FROM wfBlockedUrls WHERE category IN (26,61,86,88);"),
                         count_rows(fw, "SELECT COUNT(*) FROM fwBlockedApps;"),
                         count_rows(alerts, "SELECT COUNT(*) FROM hvcalerts;"),
                         count_rows(alerts, "SELECT COUNT(*) FROM hvcalerts WHERE status=0;"),
                         count_rows(alerts, "SELECT COUNT(*) FROM hvcalerts WHERE status=0 AND source='antivirus';")};
    };
    // count_rows returns the first column of the first row, so here it gives the rowid of the one
    // alert seeded from that source, not a count.
    auto rowid_of = [&](const char *source) {
        return count_rows(alerts, std::string("SELECT rowid FROM hvcalerts WHERE source='") + source + "';");
    };
    // These are the counts seed() produces: 2 plain blocks, 2 threats, 3 firewall rows, 5 alerts,
    // 4 unread and 2 unread antivirus alerts.
    const db_counts seeded{2, 2, 3, 5, 4, 2};

    struct db_case {
        const char *what;
        int tool;
        std::function<arg_list()> args;
        // args is a function and not a list because a row id only exists after seed() has run, and
        // each case reseeds.
        std::function<void()> spoil; // breaks a store before the request
        int reply;
        db_counts after;
    };
    // Tool 7 with usable arguments marks alerts read; with no arguments, or with only unrelated
    // ones, it deletes every alert. A row id of 0 gives way to a source when one is named: the
    // firewall case has one unread firewall alert, so unread goes from 4 to 3. A source with
    // quotes in it matches no alert and changes nothing. A table dropped by spoil makes the tool
    // answer 1, and its counts read -1.
    const std::vector<db_case> cases = {
        {"web filter blocks", 3, {}, {}, 0, {0, 2, 3, 5, 4, 2}},
        {"web filter threats", 13, {}, {}, 0, {2, 0, 3, 5, 4, 2}},
        {"firewall blocks", 4, {}, {}, 0, {2, 2, 0, 5, 4, 2}},
        {"all alerts read", 6, {}, {}, 0, {2, 2, 3, 5, 0, 0}},
        {"AV alerts read", 14, {}, {}, 0, {2, 2, 3, 5, 2, 0}},
        {"one alert read", 7, [&] { return arg_list{{"AlertRowID", rowid_of("webfilter")}}; }, {}, 0, {2, 2, 3, 5, 3, 2}},
        {"one source read", 7, [] { return arg_list{{"AlertSource", "antivirus"}}; }, {}, 0, {2, 2, 3, 5, 2, 0}},
        {"row id 0 falls to the source", 7, [] { return arg_list{{"AlertRowID", 0}, {"AlertSource", "firewall"}}; }, {},
         0, {2, 2, 3, 5, 3, 2}},
        // A request that names alerts but none usable deletes nothing.
        {"row id 0 alone is refused", 7, [] { return arg_list{{"AlertRowID", 0}}; }, {}, -100, seeded},
        {"negative row id is refused", 7, [] { return arg_list{{"AlertRowID", -5}}; }, {}, -100, seeded},
        {"row id not a number is refused", 7, [] { return arg_list{{"AlertRowID", "all"}}; }, {}, -100, seeded},
        {"empty source is refused", 7, [] { return arg_list{{"AlertSource", ""}}; }, {}, -100, seeded},
        {"unknown source marks nothing", 7, [] { return arg_list{{"AlertSource", "x' OR '1'='1"}}; }, {}, 0, seeded},
        {"other arguments only delete all", 7, [] { return arg_list{{"Language", "en"}}; }, {}, 0,
         {2, 2, 3, 0, 0, 0}},
        {"no arguments deletes all", 7, {}, {}, 0, {2, 2, 3, 0, 0, 0}},
        {"web filter table gone", 3, {}, [&] { exec_sql(wf, "DROP TABLE wfBlockedUrls;"); }, 1, {-1, -1, 3, 5, 4, 2}},
        {"firewall table gone", 4, {}, [&] { exec_sql(fw, "DROP TABLE fwBlockedApps;"); }, 1, {2, 2, -1, 5, 4, 2}},
        {"alert table gone", 6, {}, [&] { exec_sql(alerts, "DROP TABLE hvcalerts;"); }, 1, {2, 2, 3, -1, -1, -1}},
    };
    // Every case reseeds and checks the seed first, so no case depends on what an earlier one
    // removed.
    for (const db_case &c : cases) {
        SCOPED_TRACE(c.what);
        seed();
        ASSERT_EQ(counts(), seeded);
        if (c.spoil)
            c.spoil();
        // c.args() runs only now, after seed(), so rowid_of reads the id of the freshly inserted
        // webfilter alert.
        EXPECT_EQ(run_tool(c.tool, c.args ? c.args() : arg_list{}), c.reply);
        EXPECT_EQ(counts(), c.after);
    }
    // Each of these log lines comes from one of the tool 7 branches above: by source, by row id
    // and delete-all.
    EXPECT_NE(log().find("delete alerts with source antivirus"), std::string::npos);
    EXPECT_NE(log().find("delete the alert with rowid "), std::string::npos);
    EXPECT_NE(log().find("delete all alerts"), std::string::npos);
}

TEST_F(ServctlTools, QuarantineDeleteAndRestore)
{
    start();
    const std::string quarantine = root_.path(quarantine_dir);
    // Quarantines a file of the test's folder; the name in the quarantine.
    auto quarantined = [&](const std::string &name, const std::string &content) {
        const std::string original = root_.path("/Users/alice/" + name);
        root_.write("/Users/alice/" + name, content);
        char qname[1024] = {};
        EXPECT_EQ(quart_file(quarantine.c_str(), original.c_str(), "Test.Virus", qname), 0);
        EXPECT_FALSE(fs::exists(original));
        return fs::path(qname).filename().string();
    };

    // Delete: only an entry of the quarantine folder.
    const std::string doomed = quarantined("doomed.bin", "x");
    // data/keep lies one level above data/quarantine, so "../keep" names it from inside the
    // quarantine folder.
    root_.write(data_dir + "/keep", "outside");
    EXPECT_EQ(run_tool(10, {{"FileName", doomed}}), 0);
    EXPECT_FALSE(fs::exists(quarantine + "/" + doomed));
    // A delete request whose name leaves the folder is still answered 0; what matters is that
    // data/keep survives.
    EXPECT_EQ(run_tool(10, {{"FileName", "../keep"}}), 0);
    EXPECT_TRUE(fs::exists(root_.path(data_dir + "/keep"))) << "a name that leaves the folder";

    // Restore, in the daemon's child: to where it came from, into a folder,
    // and into a folder that is missing (the quarantine file stays).
    fs::create_directories(root_.path("/Users/alice/restored"));
    struct restore_case {
        const char *what;
        std::string dest; // "" = back where it came from
        int reply;
        std::string restored_to;
    };
    // A restore with no DestDir goes back to the original path. A missing destination folder
    // answers -1 and leaves the quarantined file in place, which is what the check below ties to
    // the reply.
    const std::vector<restore_case> cases = {
        {"original place", "", 0, "/Users/alice/report.pdf"},
        {"given folder", root_.path("/Users/alice/restored"), 0, "/Users/alice/restored/report.pdf"},
        {"missing folder", root_.path("/Users/alice/nowhere"), -1, ""},
    };
    for (const restore_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string qname = quarantined("report.pdf", std::string("content of ") + c.what);
        arg_list args{{"FileName", qname}};
        if (!c.dest.empty())
            args.emplace_back("DestDir", c.dest);
        EXPECT_EQ(run_tool(11, args), c.reply);
        // The quarantined file is gone exactly when the reply is 0.
        EXPECT_EQ(fs::exists(quarantine + "/" + qname), c.reply != 0);
        if (!c.restored_to.empty()) {
            EXPECT_EQ(root_.read(c.restored_to).value_or("<missing>"), std::string("content of ") + c.what);
        }
        fs::remove(quarantine + "/" + qname);
        // The missing-folder case has no restored file; removing "/nothing", which does not exist,
        // simply does nothing.
        fs::remove(root_.path(c.restored_to.empty() ? "/nothing" : c.restored_to));
    }
    // A quarantine file that is not there is no longer there: 0.
    EXPECT_EQ(run_tool(11, {{"FileName", "never-was.0"}}), 0);
    EXPECT_EQ(run_tool(11, {{"FileName", "../keep"}}), -1);
    EXPECT_TRUE(fs::exists(root_.path(data_dir + "/keep")));

    // One restore after another, as a window restores a selection: each is
    // done and answered, none refused for the child that answered the last.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const std::string content = "batch " + std::to_string(i);
        const std::string qname = quarantined("batch.txt", content);
        EXPECT_EQ(run_tool(11, {{"FileName", qname}}), 0);
        EXPECT_EQ(root_.read("/Users/alice/batch.txt").value_or("<missing>"), content);
        fs::remove(root_.path("/Users/alice/batch.txt"));
    }
}

TEST_F(ServctlTools, QuarantineCullageRemovesOldFilesAndTellsTheMainGui)
{
    start();
    const std::string quarantine = root_.path(quarantine_dir);
    // The helper writes the file, then sets both its access and modification times to `days` ago.
    // For 101 days that is 101 * 86400 = 8,726,400 s before now.
    auto aged = [&](const std::string &name, int days) {
        const std::string path = quarantine + "/" + name;
        root_.write(quarantine_dir + "/" + name, name);
        const time_t when = time(nullptr) - static_cast<time_t>(days) * 86400;
        const timeval tv[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(utimes(path.c_str(), tv), 0);
    };
    struct cull_case {
        const char *what;
        std::optional<int> cullage_days; // none: no settings file
        std::vector<std::pair<int, bool>> ages; // age in days, kept
    };
    // With no settings file the limit is 100 days, so 101 days goes and 99 days stays. A setting
    // of 3 culls 4 and 200 days. A setting of 0 culls nothing, even at 4000 days.
    const std::vector<cull_case> cases = {
        {"default 100 days", std::nullopt, {{101, false}, {99, true}, {0, true}}},
        {"settings 3 days", 3, {{4, false}, {2, true}, {200, false}}},
        // No retention time set: nothing is culled.
        {"settings 0 days", 0, {{4000, true}, {1, true}, {0, true}}},
    };
    for (const cull_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The settings file is removed first so the default case runs with none; the cases that
        // set a cullage write a fresh one below.
        fs::remove(avconfig_get_default_conf_file_name());
        if (c.cullage_days) {
            avconfig_t *conf = avconfig_create();
            conf->QuarantineCullage = *c.cullage_days;
            ASSERT_EQ(avconfig_save_to_file(conf, avconfig_get_default_conf_file_name()), 0);
            avconfig_destroy(conf);
        }
        for (size_t i = 0; i < c.ages.size(); ++i)
            aged("q" + std::to_string(i), c.ages[i].first);
        // Messages are counted before the request, so only a message received after it can satisfy
        // the check.
        const size_t culled_before = [&] {
            std::lock_guard<std::mutex> g(got_.lock);
            return got_.msgs.size();
        }();
        EXPECT_EQ(run_tool(15), 0);
        EXPECT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> g(got_.lock);
            return got_.msgs.size() > culled_before;
        })) << "the main GUI hears of the cullage";
        {
            std::lock_guard<std::mutex> g(got_.lock);
            ASSERT_GT(got_.msgs.size(), culled_before);
            // The first message the main GUI receives after the request must carry control type 2
            // and message type 31.
            EXPECT_EQ(got_.msgs[culled_before], std::make_pair(2u, 31u));
        }
        for (size_t i = 0; i < c.ages.size(); ++i)
            EXPECT_EQ(fs::exists(quarantine + "/q" + std::to_string(i)), c.ages[i].second) << "age " << c.ages[i].first;
        // Every aged file is removed, so the next case starts with an empty quarantine apart from
        // what it makes.
        for (size_t i = 0; i < c.ages.size(); ++i)
            fs::remove(quarantine + "/q" + std::to_string(i));
    }
    EXPECT_NE(log().find("Start check quarantined file:"), std::string::npos);
    // q0 is the 101-day file of the first case, the one the default limit must remove.
    EXPECT_NE(log().find("Remove quarantined file q0"), std::string::npos);
}

TEST_F(ServctlTools, LogSettingsAndUploadTools)
{
    // The upload program that runs when a restart of it is asked for.
    daemon_env("MACTOOLS_STAY_hvclogupload", "30");
    start();
    const std::string logs = support + "/Logs";

    // 17: the finished scan log goes into the log folder.
    root_.write(data_dir + "/scan-42.log", "scanned");
    // Tool 17 moves the named scan log into Logs and adds the "avlog_" prefix to its name, which
    // the log line below records as an mv command.
    EXPECT_EQ(run_tool(17, {{"LogFile", data_dir + "/scan-42.log"}}), 0);
    EXPECT_EQ(root_.read(logs + "/avlog_scan-42.log").value_or("<missing>"), "scanned");
    EXPECT_FALSE(fs::exists(root_.path(data_dir + "/scan-42.log")));
    EXPECT_NE(log().find("finish scan: mv \"" + root_.path(data_dir + "/scan-42.log") + "\" \"" + root_.path(logs) +
                         "/avlog_scan-42.log\""),
              std::string::npos)
        << log();
    // Without a LogFile argument tool 17 still answers 0.
    EXPECT_EQ(run_tool(17), 0);

    // 18: the firewall on and its intrusion prevention off; the rest kept.
    fwconf_t *conf = fwconf_create();
    conf->fw_enabled = 0;
    conf->fw_ips_enabled = 1;
    conf->disable_blocking_alerts = 1;
    ASSERT_EQ(fwconf_save_to_file(conf, fwconf_get_default_conf_file_name()), 0);
    fwconf_destroy(conf);
    EXPECT_EQ(run_tool(18), 0);
    conf = fwconf_create();
    ASSERT_EQ(fwconf_load_from_file(conf, fwconf_get_default_conf_file_name()), 0);
    EXPECT_EQ(conf->fw_enabled, 1);
    EXPECT_EQ(conf->fw_ips_enabled, 0);
    EXPECT_EQ(conf->disable_blocking_alerts, 1);
    fwconf_destroy(conf);

    // 12 with StopLog: the running upload program is replaced and the
    // registration state is dropped.
    size_t seen = calls().size();
    EXPECT_EQ(run_tool(12), 0);
    std::optional<call> first = next_call(seen);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->name, "hvclogupload");
    ASSERT_EQ(kill(first->pid, 0), 0);
    // These files are laid down only once the first upload program runs, so the StopLog request
    // below finds them.
    for (const char *f : {"/conf/compliance.conf", "/data/avatar_1.png", "/data/avatar_big", "/data/registered_vulscan_done",
                          "/data/avatarless", "/conf/custom.plist"})
        root_.write(support + f, "x");
    // Asked again while it runs: answered, and nothing started (one upload
    // program at a time).
    seen = calls().size();
    // A request without StopLog while the upload runs starts nothing and leaves the files in
    // place; the 300 ms pause gives a stray start time to show.
    EXPECT_EQ(run_tool(12, {{"Language", "en"}}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls().size(), seen);
    EXPECT_EQ(kill(first->pid, 0), 0);
    EXPECT_TRUE(fs::exists(root_.path(support + "/conf/compliance.conf")));
    // With StopLog the running one is stopped and a new one started.
    seen = calls().size();
    // StopLog replaces the running program with a new pid. The first four files are removed, while
    // avatarless and custom.plist stay.
    EXPECT_EQ(run_tool(12, {{"StopLog", 1}}), 0);
    std::optional<call> second = next_call(seen);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->name, "hvclogupload");
    EXPECT_NE(second->pid, first->pid);
    EXPECT_TRUE(wait_for([&] { return kill(first->pid, 0) != 0; })) << "the old upload program was stopped";
    EXPECT_EQ(kill(second->pid, 0), 0);
    // The second upload program is killed so it does not outlive the test.
    kill(second->pid, SIGKILL);
    for (const char *gone : {"/conf/compliance.conf", "/data/avatar_1.png", "/data/avatar_big", "/data/registered_vulscan_done"})
        EXPECT_FALSE(fs::exists(root_.path(support + gone))) << gone;
    for (const char *kept : {"/data/avatarless", "/conf/custom.plist"})
        EXPECT_TRUE(fs::exists(root_.path(support + kept))) << kept;

    // 8: every log file goes, as "rm -f Logs/*" has it.
    root_.write(logs + "/other.log", "old");
    root_.write(logs + "/.hidden", "kept");
    root_.write(logs + "/sub/inner.log", "kept");
    EXPECT_EQ(run_tool(8), 0);
    EXPECT_FALSE(fs::exists(root_.path(logs + "/other.log")));
    EXPECT_TRUE(fs::exists(root_.path(logs + "/.hidden")));
    EXPECT_TRUE(fs::exists(root_.path(logs + "/sub/inner.log")));
    EXPECT_FALSE(fs::exists(root_.path(logs + "/avlog_scan-42.log")));
}

// Tool 18 switches the firewall on without losing a policy: an entry it
// cannot read is written back as it stood, and a file it cannot read at all
// is left unchanged and the failure answered.
TEST_F(ServctlTools, FirewallSwitchNeverSavesOverWhatItCouldNotRead)
{
    start();
    // The settings path comes from fwconf as it is and is read and written directly, not through
    // root_.
    const std::string path = fwconf_get_default_conf_file_name();
    auto write_file = [&](const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    auto read_file = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // This plist prefix is reused by the second damaged file below, which opens a policies dict
    // and never closes it.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // Policy 1 has no name and policy 2 is "Strict" with one rule. After the switch, "Strict" must
    // still be active with one rule, app 42 must still be a compliance app, no "Default Policy"
    // may be added, and the text of the nameless entry must still be in the file.
    write_file(head +
               "<key>fw_enabled</key><integer>0</integer>\n<key>fw_ips_enabled</key><integer>1</integer>\n"
               "<key>active_policy</key><string>Strict</string>\n"
               "<key>compliance_blocked_applications</key><string>7,42</string>\n"
               "<key>policies</key><dict>\n"
               "<key>1</key><dict><key>description</key><string>no name</string></dict>\n"
               "<key>2</key><dict><key>name</key><string>Strict</string>"
               "<key>aprules</key><string>0-A:5-1</string></dict>\n"
               "</dict>\n</dict>\n</plist>\n");
    EXPECT_EQ(run_tool(18), 0);
    fwconf_t *conf = fwconf_create();
    ASSERT_EQ(fwconf_load_from_file(conf, path.c_str()), 0);
    EXPECT_EQ(conf->fw_enabled, 1);
    EXPECT_EQ(conf->fw_ips_enabled, 0);
    ASSERT_NE(fwconf_get_active_policy(conf), nullptr);
    EXPECT_STREQ(fwconf_get_active_policy(conf)->name, "Strict");
    EXPECT_EQ(fwconf_get_active_policy(conf)->rule_count, 1);
    EXPECT_EQ(fwconf_is_compliance_app(conf, 42), 1);
    EXPECT_EQ(fwconf_get_policy(conf, "Default Policy"), nullptr);
    fwconf_destroy(conf);
    EXPECT_NE(read_file().find("no name"), std::string::npos) << "the nameless entry is kept";

    // Neither damaged file can be read as settings: the tool answers below 0, and the file's bytes
    // must be exactly what was written.
    for (const std::string &damaged : {std::string("not a property list"), head + "<key>policies</key><dict>"}) {
        SCOPED_TRACE(damaged);
        write_file(damaged);
        EXPECT_LT(run_tool(18), 0);
        EXPECT_EQ(read_file(), damaged);
    }

    // With no file at all, tool 18 makes new settings with the firewall on and answers 0.
    fs::remove(path);  // nothing there yet: the settings are made
    EXPECT_EQ(run_tool(18), 0);
    conf = fwconf_create();
    EXPECT_EQ(fwconf_load_from_file(conf, path.c_str()), 0);
    EXPECT_EQ(conf->fw_enabled, 1);
    fwconf_destroy(conf);
}

// A user who may change the configuration folder swaps the firewall store
// in a loop between a valid store of their own and a link to a root file
// while root's tool 18 loads and saves it: every run is refused, the root
// file keeps its bytes and root makes nothing in the folder.
TEST_F(ServctlTools, FirewallSwitchRefusesAStoreAUserSwapsForALink)
{
    // Without root the swapper could not change its uid to nobody, and root ownership of the
    // target could not be checked.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the tool runs as root and the swaps as nobody";
    constexpr uid_t nobody = 65534;
    start();
    const std::string path = fwconf_get_default_conf_file_name();
    const std::string conf_dir = fs::path(path).parent_path().string();
    // The target is a root-owned file with mode 0600 inside the private root. Its content, owner
    // and mode are all checked at the end.
    const std::string target = root_.path("/etc-secret");
    root_.write("/etc-secret", "root:x:0:0:root:/root:/bin/sh\n");
    chmod(target.c_str(), 0600);
    // The way down to the folder is open to all, the folder writable by all.
    for (fs::path p = conf_dir; p.string().size() >= root_.root().size(); p = p.parent_path())
        chmod(p.c_str(), 0755);
    chmod(conf_dir.c_str(), 0777);
    // This is a well-formed store a user could write. Its policy description imitates an account
    // line, so any write of it into the target would show in the target's bytes.
    const std::string store = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                              "<key>fw_enabled</key><integer>0</integer><key>policies</key><dict>"
                              "<key>0</key><dict><key>name</key><string>evil</string><key>description</key>"
                              "<string>evil::0:0:evil:/root:/bin/sh</string></dict></dict></dict></plist>";
    const std::string file_tmp = conf_dir + "/.swap-file", link_tmp = conf_dir + "/.swap-link";
    // Buffered output is flushed before fork, so the child does not write the parent's pending
    // output a second time.
    std::fflush(nullptr);
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // PR_SET_PDEATHSIG ends the swapper if the test process dies without killing it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Groups and gid are dropped before the uid, since once the uid is nobody they can no
        // longer be changed. If any step fails the child exits, swapping stays false and the
        // assert below fails.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(1);
        // rename replaces the store path in one step. The path is therefore always either a plain
        // file nobody owns or a link to the target, never absent.
        for (;;) {
            const int fd = open(file_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)!write(fd, store.data(), store.size());
                close(fd);
                rename(file_tmp.c_str(), path.c_str());
            }
            unlink(link_tmp.c_str());
            if (symlink(target.c_str(), link_tmp.c_str()) == 0)
                rename(link_tmp.c_str(), path.c_str());
        }
    }
    // The swaps are under way before the first run.
    const bool swapping = wait_for([&] {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && st.st_uid == nobody;
    });
    int taken = 0;
    // Each of the 40 runs counts one toward taken when it answers 0; every run must be refused.
    for (int run = 0; run < 40; ++run)
        taken += run_tool(18) == 0;
    // The swapper is killed and reaped before the asserts, so an early return still leaves no
    // process behind.
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    ASSERT_TRUE(swapping) << "the user's swaps never began";
    EXPECT_EQ(taken, 0) << "root took a store a user could place";
    const std::string said = log();
    EXPECT_NE(said.find("fwap.plist not read: "), std::string::npos) << "the refusal is not logged:\n" << said;
    EXPECT_NE(said.find("fwap.plist not changed"), std::string::npos) << said;
    // The target must keep its bytes, its root owner and its 0600 mode.
    EXPECT_EQ(root_.read("/etc-secret").value_or(""), "root:x:0:0:root:/root:/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Every entry left in the folder must belong to nobody, which shows root created no temporary
    // or backup file there during the 40 runs.
    for (const auto &entry : fs::directory_iterator(conf_dir)) {
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody) << entry.path() << " was made by root";
    }
}

// The daemon moves scan logs as root: only a plain file of the data folder,
// reached from that folder's descriptor, moves into Logs.
TEST_F(ServctlTools, FinishScanMovesOnlyPlainFilesOfTheDataFolder)
{
    start();
    const std::string logs = support + "/Logs";
    const std::string dir = "/var/run/scans";
    // The outside file lies beyond the data folder. link.log points to it through a symlink, and
    // hard.log is a second name of the same file, with a link count of two.
    root_.write(dir + "/outside.log", "outside");
    root_.write(data_dir + "/plain.log", "plain");
    fs::create_symlink(root_.path(dir + "/outside.log"), root_.path(data_dir + "/link.log"));
    fs::create_hard_link(root_.path(dir + "/outside.log"), root_.path(data_dir + "/hard.log"));
    // The requests cover an absolute outside path, the link, the hard link, a relative climb out
    // of the folder, an absolute path through data/../data to the link, and the one plain file.
    // Every request is answered 0.
    for (const std::string &name : {root_.path(dir + "/outside.log"), std::string("link.log"), std::string("hard.log"),
                                    std::string("../../../../var/run/scans/outside.log"),
                                    root_.path(data_dir + "/../data/link.log"), std::string("plain.log")})
        EXPECT_EQ(run_tool(17, {{"LogFile", name}}), 0) << name;
    // Only plain.log may move. The outside file keeps its content, both links stay in data, and no
    // avlog_ file appears for any of them.
    EXPECT_EQ(root_.read(dir + "/outside.log").value_or("<moved>"), "outside");
    EXPECT_TRUE(fs::is_symlink(root_.path(data_dir + "/link.log")));
    EXPECT_TRUE(fs::exists(root_.path(data_dir + "/hard.log")));
    for (const char *never : {"/avlog_outside.log", "/avlog_link.log", "/avlog_hard.log"})
        EXPECT_FALSE(fs::exists(root_.path(logs + never))) << never;
    EXPECT_EQ(root_.read(logs + "/avlog_plain.log").value_or("<missing>"), "plain");
    EXPECT_FALSE(fs::exists(root_.path(data_dir + "/plain.log")));
}

TEST_F(ServctlTools, ImportToolsAnswerAtOnceAndReportThroughTheStatusFile)
{
    // The configuration tool takes a second, so the early answer shows.
    daemon_env("MACTOOLS_HXCONFIG_DELAY", "1");
    start();
    // config_import_result is shared with the daemon through this memory, and is where the daemon
    // stores each import's result.
    hvc_shm_t *shm = hvcc_get_shm();
    ASSERT_NE(shm, nullptr);
    const std::string record = support + "/conf/hxconfig-imported";
    // This counts every "result of importing" line in the log, so a case can wait for one line
    // more than before.
    auto results_logged = [&] {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find("result of importing"); at != std::string::npos; at = text.find("result of importing", at + 1))
            ++n;
        return n;
    };
    root_.write("/Users/alice/plain.conf", "HXCONFIG 1\nwf_enabled=1\n");
    root_.write("/Users/alice/locked.conf", "HXCONFIG 1\npassword s3cret\nfw_enabled=0\n");
    root_.write(support + "/conf/compliance.conf", "HXCONFIG 1\nav_enabled=1\n");

    struct import_case {
        const char *what;
        int tool;
        arg_list args;
        int result;
        const char *imported; // a setting the record then holds, or null
        bool logged = true;   // a result line is logged
    };
    // A wrong password gives -3, no password for a locked file -2 and a missing file -1. Tool 19
    // imports support/conf/compliance.conf without arguments. Without a Filename, tool 2 imports
    // nothing and logs no result, yet the result still becomes 0.
    const std::vector<import_case> cases = {
        {"plain file", 2, {{"Filename", root_.path("/Users/alice/plain.conf")}}, 0, "wf_enabled=1"},
        {"password given", 2, {{"Filename", root_.path("/Users/alice/locked.conf")}, {"Password", "s3cret"}}, 0, "fw_enabled=0"},
        {"wrong password", 2, {{"Filename", root_.path("/Users/alice/locked.conf")}, {"Password", "guess"}}, -3, nullptr},
        {"no password", 2, {{"Filename", root_.path("/Users/alice/locked.conf")}}, -2, nullptr},
        {"missing file", 2, {{"Filename", root_.path("/Users/alice/none.conf")}}, -1, nullptr},
        {"compliance", 19, {}, 0, "av_enabled=1"},
        {"no file name", 2, {}, 0, nullptr, false},
        {"no file name either", 2, {{"Password", "s3cret"}}, 0, nullptr, false},
    };
    for (const import_case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root_.path(record));
        const size_t results_before = results_logged();
        // 4242 is set as a marker so the wait below can see that the daemon has written the value.
        shm->config_import_result = 4242;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run_tool(c.tool, c.args), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << "answered before the import";
        // 0 while it runs, then the import's result.
        EXPECT_TRUE(wait_for([&] { return shm->config_import_result != 4242; }, 2000));
        if (c.logged) {
            EXPECT_TRUE(wait_for([&] { return results_logged() > results_before; }, 10000));
        }
        // The result line comes first, the stored result just after it.
        EXPECT_TRUE(wait_for([&] { return shm->config_import_result == c.result; }, 2000))
            << shm->config_import_result;
        if (c.imported != nullptr) {
            const std::string got = root_.read(record).value_or("");
            EXPECT_NE(got.find(c.imported), std::string::npos) << got;
            // The record's fixed lines show the options the daemon passed with every import.
            EXPECT_NE(got.find("sections=all\nsource=file\nreplace=0\n"), std::string::npos) << got;
        } else {
            EXPECT_FALSE(root_.read(record).has_value()) << "nothing imported";
        }
    }
    EXPECT_NE(log().find("result of importing configuration file: -3 - Incorrect password for configuration file."),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("result of importing compliance configuration file: 0 - Import complete."), std::string::npos);
}

TEST_F(ServctlToolsSuitePrograms, ReinstallFromTheBackupFolder)
{
    start();
    const std::string backup = data_dir + "/BackupInstaller";
    const std::string daemons = root_.path("/Library/LaunchDaemons/");
    // The backed-up scanner is a recorder, so its start by launchd shows.
    fs::create_directories(root_.path(backup + "/av"));
    fs::copy_file(mactools + "recorder", root_.path(backup + "/av/fmon"));
    root_.write(backup + "/av/scanunit", "scanunit v2");
    root_.write(backup + "/webfilter/srvkagent", "srvkagent v2");
    auto job = [&](const char *label, const std::string &program) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key><string>" +
               std::string(label) + "</string><key>ProgramArguments</key><array><string>" + program +
               "</string><string>--from-launchd</string></array></dict></plist>\n";
    };
    // Each backed-up job plist names its label and a program run with "--from-launchd"; the fmon
    // job points at bin/fmon.
    root_.write(backup + "/av/com.quorvane.halvicorder.fmon.plist", job("com.quorvane.fmon", root_.path(bin_dir + "/fmon")));
    root_.write(backup + "/webfilter/com.quorvane.halvicorder.wf.plist", job("com.quorvane.hvcwf", "/bin/true"));
    root_.write(bin_dir + "/scanunit", "scanunit v1");
    // Three of these files must be removed by the reinstall, while keep.plist must stay.
    for (const char *f : {"/conf/custom.plist", "/data/hvcdata.plist", "/data/schtasks.plist", "/data/keep.plist"})
        root_.write(support + f, "x");

    EXPECT_EQ(run_tool(16), 0);
    // The reinstall copies scanunit over the old v1 and adds srvkagent to the bin folder.
    EXPECT_EQ(root_.read(bin_dir + "/scanunit").value_or(""), "scanunit v2");
    EXPECT_EQ(root_.read(bin_dir + "/srvkagent").value_or(""), "srvkagent v2");
    EXPECT_EQ(fs::file_size(root_.path(bin_dir + "/fmon")), fs::file_size(mactools + "recorder"));
    EXPECT_TRUE(fs::exists(daemons + "com.quorvane.halvicorder.fmon.plist"));
    EXPECT_TRUE(fs::exists(daemons + "com.quorvane.halvicorder.wf.plist"));
    for (const char *gone : {"/conf/custom.plist", "/data/hvcdata.plist", "/data/schtasks.plist"})
        EXPECT_FALSE(fs::exists(root_.path(support + gone))) << gone;
    EXPECT_TRUE(fs::exists(root_.path(support + "/data/keep.plist")));

    std::vector<std::string> launchctl;
    {
        std::istringstream in(root_.read("/var/run/launchctl/launchctl.log").value_or(""));
        for (std::string line; std::getline(in, line);)
            launchctl.push_back(line);
    }
    std::vector<std::string> want;
    for (const auto &[plist, label] : {std::pair{"com.quorvane.halvicorder.fmon.plist", "com.quorvane.fmon"},
                                       std::pair{"com.quorvane.halvicorder.wf.plist", "com.quorvane.hvcwf"}}) {
        want.push_back("unload " + daemons + plist);
        want.push_back("load " + daemons + plist);
        want.push_back(std::string("start ") + label);
    }
    EXPECT_EQ(launchctl, want);
    // The first recorded call must be fmon started through its job, with the one argument from
    // ProgramArguments.
    const std::optional<call> started = next_call(0);
    ASSERT_TRUE(started.has_value()) << "launchd starts the reinstalled scanner";
    EXPECT_EQ(started->name, "fmon");
    EXPECT_EQ(started->args, std::vector<std::string>{"--from-launchd"});
}

TEST_F(ServctlToolsSuitePrograms, ForceStopRequestRunsEveryRoutine)
{
    start();
    // An endpoint control daemon that shrugs off SIGTERM, and the pid file
    // it left; a loaded SSO daemon job.
    // Known by its exact program in the suite's folder; a program of the
    // same name elsewhere is left alone.
    const std::string fake = root_.path(bin_dir + "/epctrl");
    fs::copy_file("/bin/sleep", fake);
    const std::string namesake = root_.path("/usr/local/epctrl");
    fs::create_directories(root_.path("/usr/local"));
    fs::copy_file("/bin/sleep", namesake);
    const pid_t other = fork();
    if (other == 0) {
        execl(namesake.c_str(), "epctrl", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    const pid_t ep = fork();
    if (ep == 0) {
        // A signal set to SIG_IGN stays ignored across exec, so this sleep ignores SIGTERM and
        // only SIGKILL ends it.
        signal(SIGTERM, SIG_IGN);
        execl(fake.c_str(), "epctrl", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The pid file names the stubborn process, and it must be gone once the routine has done its
    // work.
    root_.write("/var/run/epctrld.pid", std::to_string(ep));
    root_.write("/Library/LaunchDaemons/com.quorvane.halvicorder.kavoagent_launchdaemon.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key>"
                "<string>com.quorvane.kavoagent_launchdaemon</string><key>ProgramArguments</key><array>"
                "<string>/bin/sleep</string><string>30</string></array><key>RunAtLoad</key><true/></dict></plist>\n");
    const std::string plist = root_.path("/Library/LaunchDaemons//com.quorvane.halvicorder.kavoagent_launchdaemon.plist");
    ASSERT_EQ(system(("'" + launchctl_bin + "' load '" + plist + "'").c_str()), 0);
    const std::string job_pid_file = root_.path("/var/run/launchctl/com.quorvane.kavoagent_launchdaemon.pid");
    ASSERT_TRUE(wait_for([&] { return fs::exists(job_pid_file); }));
    const pid_t job = std::atoi(root_.read("/var/run/launchctl/com.quorvane.kavoagent_launchdaemon.pid").value_or("0").c_str());
    ASSERT_GT(job, 0);
    // The wait lasts until the child has exec'd, since only then does predef_program_pid find ep
    // as epctrl.
    ASSERT_TRUE(wait_for([&] { return predef_program_pid("epctrl", 0) == ep; }));

    EXPECT_EQ(hvcservctl_force_servs_quit(client_), 0);
    // The routines run in children of the daemon while the stubborn one
    // waits to kill; they must hold none of the daemon's sockets, or its
    // services would not see the daemon end until every routine is done.
    std::vector<std::string> held;
    // The daemon's children are polled until at least one exists, collecting each socket
    // descriptor they hold from /proc/<pid>/fd.
    ASSERT_TRUE(wait_for([&] {
        held.clear();
        const auto children = hvc::test::children_of(daemon_->pid());
        for (const pid_t child : children) {
            std::error_code ec;
            const fs::path proc = "/proc/" + std::to_string(child);
            for (const auto &fd : fs::directory_iterator(proc / "fd", ec)) {
                const std::string target = fs::read_symlink(fd.path(), ec).string();
                if (target.rfind("socket:", 0) == 0)
                    held.push_back(std::to_string(child) + ":" + target);
            }
        }
        return !children.empty();
    }));
    // gtest streams the message only on failure, when held is not empty, so front() is only
    // reached then.
    EXPECT_TRUE(held.empty()) << held.front();
    int status = 0;
    // ep is this process's child, so it can be reaped here. It ignores SIGTERM, so it must end by
    // SIGKILL within 6 s.
    EXPECT_TRUE(wait_for([&] { return waitpid(ep, &status, WNOHANG) == ep; }, 6000));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(wait_for([&] { return !fs::exists(root_.path("/var/run/epctrld.pid")); }));
    // WNOHANG returns 0 while the namesake still runs, which shows the routines left it alone.
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "a namesake outside the suite's folder was signalled";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_TRUE(wait_for([&] { return kill(job, 0) != 0; })) << "the SSO daemon job was unloaded";
    EXPECT_NE(log().find("receive force stop message"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return log().find("unload kavo daemon") != std::string::npos; }));
    // The daemon itself goes on serving.
    EXPECT_EQ(hvcservctl_run_tool(client_, 4711, nullptr), 0);
}

// Stopping the running upload program takes the daemon a second or more:
// another request meanwhile is answered first, StopLog when the old
// program has been stopped and the new one started.
TEST_F(ServctlTools, StoppingTheUploadProgramHoldsNobody)
{
    // The upload program stays for 30 s, so StopLog finds it running and must stop it before
    // starting the new one.
    daemon_env("MACTOOLS_STAY_hvclogupload", "30");
    start();
    size_t seen = calls().size();
    ASSERT_EQ(run_tool(12), 0);
    const std::optional<call> first = next_call(seen);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->name, "hvclogupload");
    seen = calls().size();
    using clock = std::chrono::steady_clock;
    clock::time_point stop_answered{}, other_answered{};
    // -9 marks a stop thread that never stored its reply.
    int stop_rc = -9;
    // The StopLog request runs on its own thread over the shared client. The other request is sent
    // 200 ms later from this thread, and must be answered before StopLog.
    std::thread stop([&] {
        stop_rc = run_tool(12, {{"StopLog", 1}});
        stop_answered = clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hvcservctl_run_tool(client_, 4711, nullptr), 0);
    other_answered = clock::now();
    stop.join();
    EXPECT_EQ(stop_rc, 0);
    EXPECT_LT(other_answered, stop_answered) << "the daemon waited for the upload program to stop";
    // After the stop, a second upload program with a new pid must have started and be running.
    const std::optional<call> second = next_call(seen);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->name, "hvclogupload");
    EXPECT_NE(second->pid, first->pid);
    EXPECT_TRUE(wait_for([&] { return kill(second->pid, 0) == 0; }));
    kill(second->pid, SIGKILL);
}

// Each set of force-stop routines may run for half a minute: requests in a
// loop start one set, and the next set only once that one has ended.
TEST_F(ServctlToolsSuitePrograms, ForceStopRequestsInALoopRunOneSetOfRoutines)
{
    start();
    // An endpoint control daemon that shrugs off SIGTERM keeps its routine
    // busy for a second.
    const std::string fake = root_.path(bin_dir + "/epctrl");
    fs::copy_file("/bin/sleep", fake);
    const pid_t ep = fork();
    if (ep == 0) {
        signal(SIGTERM, SIG_IGN);
        execl(fake.c_str(), "epctrl", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return predef_program_pid("epctrl", 0) == ep; }));
    // The "start to force services to quit" line appears once for each set of routines the daemon
    // starts.
    const auto sets = [&] {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find("start to force services to quit"); at != std::string::npos;
             at = text.find("start to force services to quit", at + 1))
            ++n;
        return n;
    };
    constexpr int asked = 20;
    for (int i = 0; i < asked; ++i)
        EXPECT_EQ(hvcservctl_force_servs_quit(client_), 0);
    // Answered in order: once this is, every force-stop has been handled.
    EXPECT_EQ(hvcservctl_run_tool(client_, 4711, nullptr), 0);
    size_t routines = 0;
    // The predefined table ends at the row whose id is -1. Each row with a force_stop routine is
    // counted, which bounds how many children one set can run.
    for (const predef_serv_t *row = get_all_predef_servs(); row->id != -1; ++row)
        routines += row->force_stop != nullptr;
    // Twenty requests must not make more children than a single set has routines.
    EXPECT_LE(hvc::test::children_of(daemon_->pid()).size(), routines);
    EXPECT_EQ(sets(), 1u);
    int status = 0;
    EXPECT_TRUE(wait_for([&] { return waitpid(ep, &status, WNOHANG) == ep; }, 6000));
    // Once the set has ended, a request starts the next one.
    ASSERT_TRUE(wait_for([&] { return hvc::test::children_of(daemon_->pid()).empty(); }, 30000));
    EXPECT_EQ(hvcservctl_force_servs_quit(client_), 0);
    EXPECT_EQ(hvcservctl_run_tool(client_, 4711, nullptr), 0);
    EXPECT_TRUE(wait_for([&] { return sets() == 2; }));
}

} // namespace
