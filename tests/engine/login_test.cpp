// The login program against the test gateway, run as the session process
// runs it: a child process whose standard input takes the credential lines
// and the answers and whose standard output gives the result lines.
#include "https.h"
#include "log_name.h"
#include "login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/squid_proxy.h"
#include "hostile_cert.h"
#include "support/test_gateway.h"
#include "temp_files.h"

// environ is read in login_process::start to hand the test's environment to the child with HOME
// replaced.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using hvc::test::TestGateway;
using Cert = TestGateway::Cert;
namespace fs = std::filesystem;

// The line the login prints when the gateway refuses the credentials, a token code or a cookie;
// several cases expect it.
const std::string insufficient = "1|Insufficient credential(s). Please check the password, client certificate, etc.";

// Six lines go to the child's standard input in this order: user, password, proxy user, proxy
// password, PKCS#12 path, PKCS#12 password.
struct credentials {
    std::string user = "demo", password = "demo-pass";
    std::string proxy_user, proxy_password;
    std::string pkcs12_path, pkcs12_password;
    // False leaves the last line without its line feed and closes the input right after it, so the
    // child reads that line up to end of file.
    bool last_line_feed = true;
};

// Default credentials with only the password replaced, as the wrong-password case uses.
credentials with_password(std::string password)
{
    credentials c;
    c.password = std::move(password);
    return c;
}

struct login_result {
    std::string line; // the "0|" or "1|" line; empty when none came in time
    // Each "2|" line's text without its prefix, in the order it was asked.
    std::vector<std::string> questions;
};

using answerer = std::function<std::optional<std::string>(const std::string &question)>;

// Answers questions in order from a list; a question beyond the list gets no answer.
answerer answers(std::vector<std::string> list)
{
    // The queue sits behind a shared_ptr so every copy of the returned std::function advances the
    // same position in the list.
    auto queue = std::make_shared<std::deque<std::string>>(list.begin(), list.end());
    return [queue](const std::string &) -> std::optional<std::string> {
        if (queue->empty())
            return std::nullopt;
        std::string a = queue->front();
        queue->pop_front();
        return a;
    };
}

// Reads the first PEM certificate at path and returns its SHA-256 digest as lower-case hex without
// separators, the form the fingerprint descriptor is compared with; an unreadable file or
// certificate gives "".
std::string sha256_of_pem(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return {};
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string hex;
    if (cert && X509_digest(cert, EVP_sha256(), md, &len) == 1)
        for (unsigned i = 0; i < len; ++i) {
            char b[3];
            snprintf(b, sizeof b, "%02x", md[i]);
            hex += b;
        }
    // X509_free accepts a null pointer, so this also runs when reading the certificate failed.
    X509_free(cert);
    return hex;
}

// The login child with its own helper directory (log file, key file) and user
// home (trusted-CA directory).
class login_process {
public:
    // Where the child connects and what its helper directory's config says.
    struct options {
        std::string host = "127.0.0.1";
        std::string port;
        std::string proxy_host, proxy_port;
        std::string realm;
        // Written as invalid_peer_cert_action; the certificate cases show 0 accepts an unverified
        // certificate without asking, 1 asks and 2 refuses without asking.
        int cert_action = 1;
        // Seconds passed to the driver as --read-timeout.
        int read_timeout = 3;
        // The secret tests raise this to 8, the level at which the requests themselves are logged.
        int loglevel = 5;
        // When true, the test gateway's trusted-CA directory is copied into the user home, so the
        // gateway's own certificate verifies.
        bool trust_ca = true;
        // Name of the helper directory inside the temporary directory; one test puts shell quoting
        // into it.
        std::string helper_name = "helper";
    };

    // The constructor only prepares files; the child is started by start() or run().
    explicit login_process(options o) : o_(std::move(o))
    {
        helper_ = dir_.path() + "/" + o_.helper_name;
        fs::create_directories(helper_);
        user_home_ = dir_.file("home");
        fs::create_directories(user_home_);
        // With the defaults the config reads "loglevel=5\ninvalid_peer_cert_action=1\n".
        hvc_test::write_file(helper_ + "/config", "loglevel=" + std::to_string(o_.loglevel) +
                                                      "\ninvalid_peer_cert_action=" +
                                                      std::to_string(o_.cert_action) + "\n");
        if (o_.trust_ca)
            fs::copy(TestGateway::trust_dir(), trust_dir());
    }

    // A child still running is killed and reaped so it does not outlive the test; wait_exit sets
    // pid_ to -1 once it has reaped the child itself, which skips this.
    ~login_process()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // Closes whichever pipe ends are still held; close_input may already have set in_ to -1.
        for (int fd : {in_, out_, fp_})
            if (fd >= 0)
                close(fd);
    }

    const std::string &helper() const { return helper_; }
    // The trusted-CA directory under the home that start() points HOME at.
    std::string trust_dir() const { return user_home_ + "/.hvcsslvpn_trustca"; }
    // The engine's log file in the helper directory, named by engine_log_name for the current
    // user.
    std::string log() const { return hvc_test::read_file(helper_ + "/" + hvc::engine_log_name(getuid())); }
    pid_t pid() const { return pid_; }

    // Spawns the driver with three pipes, for its standard input, its standard output and
    // descriptor 3 for the fingerprint, and sends its standard error to a file in the temporary
    // directory.
    void start()
    {
        int in[2], out[2], fp[2];
        // O_CLOEXEC keeps the parent's ends out of the child; the dup2 file actions below give the
        // child its own copies without the flag.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fp, O_CLOEXEC), 0);
        // After the options come helper directory, host, port, proxy host, proxy port and realm;
        // the proxy and realm strings are empty unless a test sets them.
        std::vector<std::string> args{HVC_LOGIN_DRIVER,
                                      "--read-timeout",
                                      std::to_string(o_.read_timeout),
                                      "--fingerprint-fd",
                                      "3",
                                      helper_,
                                      o_.host,
                                      o_.port,
                                      o_.proxy_host,
                                      o_.proxy_port,
                                      o_.realm};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets the test's environment except HOME, which points at user_home_ so the
        // login finds its trusted-CA directory there.
        std::vector<std::string> env_text;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0)
                env_text.emplace_back(*e);
        env_text.push_back("HOME=" + user_home_);
        std::vector<char *> envp;
        for (auto &e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        std::string err = dir_.file("stderr");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input reads the in pipe, standard output writes the out pipe, and descriptor 3
        // is the fingerprint pipe that "--fingerprint-fd 3" names.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fp[1], 3);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child runs in the temporary directory; the _np call is a non-standard extension of
        // the C library.
        posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
        int rc = posix_spawn(&pid_, HVC_LOGIN_DRIVER, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes the child's ends so that end of file shows once the child closes its
        // own.
        close(in[0]);
        close(out[1]);
        close(fp[1]);
        in_ = in[1];
        out_ = out[0];
        fp_ = fp[0];
        // The check comes after the descriptors are stored, so the destructor still closes them
        // when spawning failed.
        ASSERT_EQ(rc, 0);
    }

    // Writes the whole text, stopping without report when a write fails, for instance after the
    // child has closed its input.
    void send(std::string_view text)
    {
        while (!text.empty()) {
            ssize_t n = write(in_, text.data(), text.size());
            if (n <= 0)
                return;
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Closing standard input gives the child end of file, which is how run() signals an unanswered
    // question; a second call does nothing.
    void close_input()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }

    // Returns the next line without its line feed, reading more until the deadline; nullopt on
    // timeout or end of file. Bytes after the line stay in pending_ for the next call.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Buffered lines are returned before any read, so a second line that came in the same
            // read does not wait for poll.
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A poll that timed out or was interrupted loops back, and the deadline check above
            // ends the wait.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            // Zero or a failed read means the child closed its output, typically by exiting.
            if (n <= 0)
                return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // Credential lines in, result lines out, questions answered until a result line.
    login_result run(const credentials &c, const answerer &answer = answers({}), std::chrono::seconds limit = 30s)
    {
        // run() starts the child itself, so each login_process object runs one login.
        start();
        // With the defaults the text is "demo\ndemo-pass\n\n\n\n\n": empty proxy and PKCS#12
        // lines.
        std::string lines = c.user + "\n" + c.password + "\n" + c.proxy_user + "\n" + c.proxy_password + "\n" +
                            c.pkcs12_path + "\n" + c.pkcs12_password + (c.last_line_feed ? "\n" : "");
        send(lines);
        if (!c.last_line_feed)
            close_input();
        login_result r;
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Each pass takes one line: questions are answered and the loop goes on, and any other
        // line ends it.
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line)
                break;
            // A "2|" line is a question; the answerer's reply goes back as one line, and no reply
            // closes the input so the login sees end of file.
            if (line->rfind("2|", 0) == 0) {
                r.questions.push_back(line->substr(2));
                auto a = answer(r.questions.back());
                if (a)
                    send(*a + "\n");
                else
                    close_input();
                continue;
            }
            // The first other line ends the run while the child keeps running; after a success it
            // holds its session until interrupted, and the destructor kills it unless interrupt or
            // wait_exit reaped it.
            r.line = *line;
            break;
        }
        return r;
    }

    // Sends SIGINT and waits for the exit; the wait status, or nullopt when it did not end in time.
    std::optional<int> interrupt(std::chrono::milliseconds limit)
    {
        // The interrupted child logs out before ending, as InterruptLogsOutWithTheCookie checks.
        kill(pid_, SIGINT);
        return wait_exit(limit);
    }

    // Polls waitpid every 10 ms without blocking; on success pid_ becomes -1 so the destructor
    // does not signal a reaped process.
    std::optional<int> wait_exit(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // What the login wrote to the fingerprint descriptor.
    std::string fingerprint_line()
    {
        // Collects everything written to descriptor 3 until 2 seconds pass without data or the
        // pipe ends.
        std::string text;
        pollfd p{fp_, POLLIN, 0};
        while (poll(&p, 1, 2000) > 0) {
            char buf[256];
            ssize_t n = read(fp_, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

private:
    options o_;
    // dir_ owns the temporary directory that holds the helper directory, the home and the stderr
    // file.
    hvc_test::temp_dir dir_;
    std::string helper_, user_home_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, fp_ = -1;
    // Bytes read from the child's output that do not yet make a full line.
    std::string pending_;
};

login_process::options at(const TestGateway &gw)
{
    login_process::options o;
    o.port = std::to_string(gw.port());
    return o;
}

// "0|addr|port|version|tunnel|cookie|flag" split at the bars.
std::vector<std::string> fields(const std::string &line)
{
    // Empty fields are kept: "0|a||b" gives four fields, and a line without bars gives one.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        out.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

// The cookie the gateway logged for its last successful login: the text after " cookie=" up to the
// next blank or line feed following the last "event login-ok".
std::string cookie_of_login(const TestGateway &gw)
{
    std::string log = gw.log();
    size_t at = log.rfind("event login-ok");
    if (at == std::string::npos)
        return {};
    size_t c = log.find(" cookie=", at);
    size_t end = log.find_first_of(" \n", c + 8);
    return log.substr(c + 8, end - c - 8);
}

// --- scenarios ---------------------------------------------------------------

struct scenario_case {
    const char *name;
    std::vector<std::string> gateway_args;
    // Answers given to the questions in order; a question past the list closes the input.
    std::vector<std::string> answers;
    // The questions expected, without their "2|" prefix.
    std::vector<std::string> questions;
    std::string line_prefix; // "0|" for a success line, else the whole failure line
    credentials creds = {};

void PrintTo(const scenario_case &c, std::ostream *os)
{
    *os << c.name;
}

};

class LoginScenario : public ::testing::TestWithParam<scenario_case> {};

TEST_P(LoginScenario, EndsWithTheExpectedLineAfterTheExpectedQuestions)
{
    const auto &c = GetParam();
    // Each case gets its own gateway and its own login child.
    TestGateway gw(c.gateway_args);
    login_process login(at(gw));
    login_result r = login.run(c.creds, answers(c.answers));

    EXPECT_EQ(r.questions, c.questions);
    if (c.line_prefix == "0|") {
        ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line << "\n" << login.log();
        auto f = fields(r.line);
        // Seven fields: status, address, port, version, tunnel text, cookie and exclusive-routing
        // flag.
        ASSERT_EQ(f.size(), 7u) << r.line;
        EXPECT_EQ(f[1], "127.0.0.1");
        EXPECT_EQ(f[2], std::to_string(gw.port()));
        // The test gateway's defaults give version 1 and exclusive routing 0.
        EXPECT_EQ(f[3], "1");
        EXPECT_EQ(f[5], cookie_of_login(gw));
        EXPECT_FALSE(f[5].empty());
        EXPECT_EQ(f[6], "0");
        // The cookie went back with the page requests.
        auto pages = gw.requests("/remote/zantisslvpn");
        // Exactly one tunnel page request, and it carries the cookie of the success line.
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].header("Cookie"), "SVPNCOOKIE=" + f[5]);
    } else {
        EXPECT_EQ(r.line, c.line_prefix) << login.log();
    }
}

// In token_drift the first code brings the drift question quoting it, the same code again brings
// the wait message, and the next code passes. In realm the gateway wants the realm corp while the
// login sends none, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Gateway, LoginScenario,
    ::testing::Values(
        scenario_case{"plain", {}, {}, {}, "0|"},
        scenario_case{"wrong_password", {}, {}, {}, insufficient, with_password("wrong")},
        scenario_case{"cookie_on_login", {"--scenario", "cookie-on-login"}, {}, {}, "0|"},
        scenario_case{"token", {"--scenario", "token"}, {"123456"},
                      {"Gateway: A Drelmicast code is required for SSL-VPN login authentication."}, "0|"},
        scenario_case{"token_email", {"--scenario", "token-email"}, {"123456"},
                      {"Gateway: An email message containing a Token Code will be sent to <d***@corp.example.test> in a moment."},
                      "0|"},
        scenario_case{"token_sms", {"--scenario", "token-sms"}, {"123456"},
                      {"Gateway: A SMS message containing a Token Code will be sent to <+1 555 01**> in a moment."}, "0|"},
        scenario_case{"token_drift",
                      {"--scenario", "token-drift", "--next-token", "654321"},
                      {"123456", "123456", "654321"},
                      {"Gateway: A Drelmicast code is required for SSL-VPN login authentication.",
                       "Gateway: Drelmicast clock drift detected (code: 123456). Please input the next code and "
                       "continue.",
                       "Gateway: Please wait for the next code andcontinue"},
                      "0|"},
        scenario_case{"wrong_token", {"--scenario", "token"}, {"000000"},
                      {"Gateway: A Drelmicast code is required for SSL-VPN login authentication."}, insufficient},
        scenario_case{"token_ret1", {"--scenario", "token-ret1"}, {}, {}, insufficient},
        scenario_case{"token_ret_long", {"--scenario", "token-ret-long"}, {}, {}, insufficient},
        scenario_case{"new_pin", {"--scenario", "new-pin"}, {"4321"},
                      {"Gateway: Your token needs a new PIN.  Enter 4 to 8 digits."}, "0|"},
        scenario_case{"new_pin_idx", {"--scenario", "new-pin-idx"}, {"4321"},
                      {"Gateway: Your token needs a new PIN.  Enter 4 to 8 digits."}, "0|"},
        scenario_case{"password_change", {"--scenario", "password-change"}, {"n3w pass"},
                      {"ChangePassword:Gateway: Your password has expired.  Choose a new password."}, "0|"},
        scenario_case{"chunked", {"--scenario", "chunked"}, {}, {}, "0|"},
        scenario_case{"chunked_token", {"--scenario", "chunked,token,split-head"}, {"123456"},
                      {"Gateway: A Drelmicast code is required for SSL-VPN login authentication."}, "0|"},
        scenario_case{"split_head_3", {"--scenario", "split-head"}, {}, {}, "0|"},
        scenario_case{"split_head_2", {"--scenario", "split-head-2"}, {}, {}, "0|"},
        scenario_case{"split_head_1", {"--scenario", "split-head-1,chunked"}, {}, {}, "0|"},
        // A login page larger than 64 KiB is still within the page bound.
        scenario_case{"big_page", {"--scenario", "big-page"}, {}, {}, "0|"},
        scenario_case{"big_page_chunked", {"--scenario", "big-page,chunked"}, {}, {}, "0|"},
        // Responses without a length give their heads only, so the tunnel page has no fields.
        scenario_case{"no_length", {"--scenario", "no-length"}, {}, {}, "1|Failed to parse zantisslvpn page."},
        scenario_case{"realm", {"--realm", "corp"}, {}, {}, insufficient}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Login, PostsTheFormsAsTheGatewayExpectsThem)
{
    // The drift scenario with the realm corp gives three posts to check: the credentials, the
    // first code, and the code after the drift question.
    TestGateway gw({"--scenario", "token-drift", "--next-token", "654321", "--realm", "corp"});
    auto o = at(gw);
    o.realm = "corp";
    login_process login(o);
    // Two answers: the first code, then the next one given after the drift question.
    login_result r = login.run({}, answers({"123456", "654321"}));
    ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
    auto posts = gw.requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 3u);
    // The first post carries realm corp and ajax=1, as login_body builds them.
    EXPECT_EQ(posts[0].body,
              "username=demo&credential=demo-pass&realm=corp&ajax=1&redir=%2Fremote%2Findex&just_logged_in=1");
    // Content-Length matches the body's byte count.
    EXPECT_EQ(posts[0].header("Content-Length"), std::to_string(posts[0].body.size()));
    EXPECT_EQ(posts[1].body.rfind("username=demo&realm=corp&reqid=", 0), 0u) << posts[1].body;
    // The first token post names the group from the gateway's reply and sends the code with code2
    // empty.
    EXPECT_NE(posts[1].body.find("&grp=testers&code=123456&code2=&redir=%2Fremote%2Findex&just_logged_in=1"),
              std::string::npos)
        << posts[1].body;
    // After the drift question the first code is sent again as code and the answer goes as code2.
    EXPECT_NE(posts[2].body.find("&code=123456&code2=654321&redir="), std::string::npos) << posts[2].body;
    // Every follow-up post goes out on a fresh connection.
    EXPECT_NE(posts[0].conn, posts[1].conn);
    EXPECT_NE(posts[1].conn, posts[2].conn);

    auto login_page = gw.requests("/remote/login");
    ASSERT_EQ(login_page.size(), 1u);
    // The login page request carries no cookie, the fixed User-Agent, and a Host with the port.
    EXPECT_EQ(login_page[0].header("Cookie"), "");
    EXPECT_EQ(login_page[0].header("User-Agent"), "Mozilla/5.0 SV1");
    EXPECT_EQ(login_page[0].header("Host"), "127.0.0.1:" + std::to_string(gw.port()));
}

TEST(Login, NewPinAndPasswordChangePostTheirHiddenValues)
{
    {
        TestGateway gw({"--scenario", "new-pin-idx"});
        login_process login(at(gw));
        ASSERT_EQ(login.run({}, answers({"4321"})).line.rfind("0|", 0), 0u);
        auto posts = gw.requests("/remote/logincheck");
        ASSERT_EQ(posts.size(), 2u);
        // The new-PIN post starts with the page's magic and carries idx=1 just before the
        // credential.
        EXPECT_EQ(posts[1].body.rfind("magic=1-", 0), 0u) << posts[1].body;
        EXPECT_NE(posts[1].body.find("&username=demo&realm=&reqid="), std::string::npos) << posts[1].body;
        EXPECT_NE(posts[1].body.find("&grpid=7&idx=1&credential=4321&redir=%2Fremote%2Findex&just_logged_in=1"),
                  std::string::npos)
            << posts[1].body;
    }
    {
        TestGateway gw({"--scenario", "password-change"});
        login_process login(at(gw));
        ASSERT_EQ(login.run({}, answers({"n3w pass"})).line.rfind("0|", 0), 0u);
        auto posts = gw.requests("/remote/logincheck");
        ASSERT_EQ(posts.size(), 2u);
        std::string body = posts[1].body;
        // The password change sends the new password twice, percent-encoded, and no redir field.
        EXPECT_NE(body.find("&grpid=7&credential=n3w%20pass&credential2=n3w%20pass"), std::string::npos) << body;
        EXPECT_EQ(body.find("redir="), std::string::npos) << body;
    }
}

TEST(Login, ThePasswordChangeQuestionLeftUnansweredEndsTheLogin)
{
    TestGateway gw({"--scenario", "password-change"});
    login_process login(at(gw));
    // With no answers the password-change question is followed by closed input, and the login ends
    // with the insufficient line after the first post alone.
    login_result r = login.run({}, answers({}));
    ASSERT_EQ(r.questions.size(), 1u);
    EXPECT_EQ(r.line, insufficient);
    EXPECT_EQ(gw.requests("/remote/logincheck").size(), 1u);
}

TEST(Login, TunnelParametersOfThePage)
{
    // Each tunnel parameter the gateway is given shows up unchanged in its field of the success
    // line.
    TestGateway gw({"--tunnel-addr", "10.9.8.7:10443", "--tunnel-text", "10.1.0.0/255.255.0.0", "--exclusive", "1",
                    "--tunnel-version", "0"});
    login_process login(at(gw));
    auto f = fields(login.run({}).line);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0], "0");
    EXPECT_EQ(f[1], "10.9.8.7");
    EXPECT_EQ(f[2], "10443");
    EXPECT_EQ(f[3], "0");
    EXPECT_EQ(f[4], "10.1.0.0/255.255.0.0");
    EXPECT_EQ(f[6], "1");

    // Without text7 and PLKversion the line holds version 0 and flag 0, although this gateway was
    // told exclusive 1.
    TestGateway bare({"--scenario", "no-text7,no-version", "--exclusive", "1"});
    login_process again(at(bare));
    auto g = fields(again.run({}).line);
    ASSERT_EQ(g.size(), 7u);
    EXPECT_EQ(g[3], "0");
    EXPECT_EQ(g[6], "0");

    // Without text6 the tunnel page is refused.
    TestGateway broken({"--scenario", "no-text6"});
    login_process third(at(broken));
    EXPECT_EQ(third.run({}).line, "1|Failed to parse zantisslvpn page.");
    // The gateway had issued its cookie: the failed login still logs it out.
    auto logout = broken.requests("/remote/logout");
    ASSERT_EQ(logout.size(), 1u);
    // "session=known" is the gateway's record that the logout carried a cookie it had issued.
    EXPECT_NE(broken.log().find("session=known"), std::string::npos);
}

// --- answers without end -----------------------------------------------------

struct endless_case {
    const char *name;
    // The gateway scenario name, endless-body or endless-chunks.
    const char *scenario;
    // The request path whose answer never ends.
    const char *path;
    bool cookie_issued; // the gateway's cookie came before the endless page
};

// gtest finds PrintTo by argument-dependent lookup and prints the case by its name in failure
// messages.
void PrintTo(const endless_case &c, std::ostream *os)
{
    *os << c.name;
}

class EndlessAnswer : public ::testing::TestWithParam<endless_case> {};

// A page that never ends is read to its bound and no further; the login fails
// with its own line, and logs out a cookie the gateway already issued.
TEST_P(EndlessAnswer, IsReadToItsBoundAndEndsTheLogin)
{
    const auto &c = GetParam();
    TestGateway gw({"--scenario", c.scenario, "--fault-path", c.path});
    login_process login(at(gw));
    auto start = std::chrono::steady_clock::now();
    // No answers: none of these cases expects a question.
    login_result r = login.run({}, answers({}), 30s);
    EXPECT_EQ(r.line, "1|The gateway's answer was too large.");
    // Under 15 s shows the login stopped at its bound instead of reading until the 30 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_TRUE(gw.wait_for_log("sent=", 10s)) << gw.log();
    const std::string log = gw.log();
    const auto at_sent = log.find("sent=");
    // stoull reads the digits right after "sent=" and stops at the first non-digit.
    const unsigned long long sent = std::stoull(log.substr(at_sent + 5));
    // The page bound and what the kernel's buffers held when the client closed.
    EXPECT_LT(sent, 16ull << 20) << sent;
    // A logout is expected only where the cookie came before the endless page.
    EXPECT_EQ(gw.requests("/remote/logout").size(), c.cookie_issued ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, EndlessAnswer,
    ::testing::Values(endless_case{"login_page", "endless-body", "/remote/login", false},
                      endless_case{"login_page_chunks", "endless-chunks", "/remote/login", false},
                      endless_case{"login_check", "endless-body", "/remote/logincheck", false},
                      endless_case{"login_check_chunks", "endless-chunks", "/remote/logincheck", false},
                      endless_case{"index_page", "endless-body", "/remote/index", true},
                      endless_case{"index_page_chunks", "endless-chunks", "/remote/index", true},
                      endless_case{"tunnel_page", "endless-chunks", "/remote/zantisslvpn", true}),
    [](const auto &info) { return std::string(info.param.name); });

// The session process interrupts a login that takes too long; once the
// gateway issued a cookie, that interrupt logs it out before the child ends.
TEST(Login, InterruptDuringTheTunnelPageLogsOut)
{
    // The fault is on the tunnel page, which is requested after the gateway issued its cookie.
    TestGateway gw({"--scenario", "drip", "--fault-path", "/remote/zantisslvpn", "--fault-delay-ms", "200"});
    login_process login(at(gw));
    login.start();
    // Six credential lines with only user and password set, sent without run() so the test can
    // interrupt while the login is still going.
    login.send("demo\ndemo-pass\n\n\n\n\n");
    // The gateway logs the drip fault once it serves the tunnel page, and only then is the
    // interrupt sent.
    ASSERT_TRUE(gw.wait_for_log("name=drip", 10s)) << gw.log();
    auto start = std::chrono::steady_clock::now();
    auto status = login.interrupt(10s);
    ASSERT_TRUE(status) << "the login child did not end after SIGINT";
    // The child ended within 5 s of the signal, logout included.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto logout = gw.requests("/remote/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_NE(gw.log().find("session=known"), std::string::npos);
}

// --- the session timer and logout --------------------------------------------

TEST(Login, InterruptLogsOutWithTheCookie)
{
    TestGateway gw;
    login_process login(at(gw));
    login_result r = login.run({});
    ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
    const std::string cookie = fields(r.line)[5];

    // The timer holds the session until it is interrupted.
    EXPECT_FALSE(login.wait_exit(300ms));
    auto status = login.interrupt(10s);
    ASSERT_TRUE(status) << "the login child did not end after SIGINT";
    // After the logout the child exits with status 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    auto logout = gw.requests("/remote/logout");
    ASSERT_EQ(logout.size(), 1u);
    // The logout carries the cookie from the success line's sixth field.
    EXPECT_EQ(logout[0].header("Cookie"), "SVPNCOOKIE=" + cookie);
    EXPECT_NE(gw.log().find("session=known"), std::string::npos);
    EXPECT_NE(login.log().find("signal rcved, logout now"), std::string::npos);
}

TEST(Login, LogoutToAStalledGatewayIsBounded)
{
    // The gateway stalls only the logout request.
    TestGateway gw({"--scenario", "stall", "--fault-path", "/remote/logout"});
    auto o = at(gw);
    o.read_timeout = 30; // the login's own limit; the logout keeps a shorter one
    login_process login(o);
    ASSERT_EQ(login.run({}).line.rfind("0|", 0), 0u);
    auto start = std::chrono::steady_clock::now();
    auto status = login.interrupt(20s);
    ASSERT_TRUE(status) << "logout hung";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // Under 9 s although the read timeout is 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(gw.requests("/remote/logout").size(), 1u);
}

// --- stalls and drops --------------------------------------------------------

struct stall_case {
    const char *name;
    // Arguments for the test gateway.
    std::vector<std::string> gateway_args;
    bool timeout_line; // else "1|SSL connect failed."
};

void PrintTo(const stall_case &c, std::ostream *os)
{
    *os << c.name;
}


class StalledGateway : public ::testing::TestWithParam<stall_case> {};

TEST_P(StalledGateway, EndsTheLoginWithAClearLineInsteadOfHanging)
{
    const auto &c = GetParam();
    TestGateway gw(c.gateway_args);
    auto o = at(gw);
    // A one-second read timeout, which the expected line names as "in 1 seconds".
    o.read_timeout = 1;
    login_process login(o);
    auto start = std::chrono::steady_clock::now();
    // One answer is at hand in case a question comes; a case that asks nothing leaves it unused.
    login_result r = login.run({}, answers({"123456"}), 20s);
    // Under 10 s shows the stall ended the login instead of the 20 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.timeout_line)
        EXPECT_EQ(r.line, "1|No response from 127.0.0.1:" + std::to_string(gw.port()) + " in 1 seconds.");
    else
        EXPECT_EQ(r.line, "1|SSL connect failed.");
}

// A stalled handshake gives the connect failure line instead of the no-response line.
INSTANTIATE_TEST_SUITE_P(
    Gateway, StalledGateway,
    ::testing::Values(stall_case{"login_post", {"--scenario", "stall"}, true},
                      stall_case{"login_page_body", {"--scenario", "stall-body", "--fault-path", "/remote/login"}, true},
                      stall_case{"tunnel_page", {"--scenario", "stall", "--fault-path", "/remote/zantisslvpn"}, true},
                      stall_case{"portal_page", {"--scenario", "stall", "--fault-path", "/remote/index"}, true},
                      stall_case{"handshake", {"--scenario", "stall-handshake"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Login, ADroppedConnectionIsRetriedOnAFreshOne)
{
    // One dropped connection: the login posts again on a new connection and succeeds with two
    // posts in all.
    TestGateway gw({"--scenario", "drop", "--fault-count", "1"});
    login_process login(at(gw));
    EXPECT_EQ(login.run({}).line.rfind("0|", 0), 0u);
    auto posts = gw.requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0].conn, posts[1].conn);
}

TEST(Login, AGatewayThatAlwaysDropsFailsAfterThreeAttempts)
{
    TestGateway gw({"--scenario", "drop", "--fault-path", "/remote/login"});
    login_process login(at(gw));
    // A gateway that drops every login page request ends the login after three requests.
    EXPECT_EQ(login.run({}).line, "1|Can not get login page.");
    EXPECT_EQ(gw.requests("/remote/login").size(), 3u);
}

TEST(Login, NothingListening)
{
    // A port that was free a moment ago.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 makes the kernel pick a free port; getsockname reads it, and the socket is
    // closed so nothing listens there.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    login_process::options o;
    o.port = std::to_string(ntohs(a.sin_port));
    login_process login(o);
    EXPECT_EQ(login.run({}).line, "1|Can not connect to Pellarock.");
}

// --- certificates ------------------------------------------------------------

struct cert_case {
    const char *name;
    Cert cert;
    // The certificate action, as in login_process::options.
    int action;
    std::vector<std::string> answers;
    // How many certificate questions are expected.
    size_t questions;
    bool success;
    const char *reason = nullptr; // the question's last line
};

void PrintTo(const cert_case &c, std::ostream *os)
{
    *os << c.name;
}


class CertificateCheck : public ::testing::TestWithParam<cert_case> {};

// Reason lines end with OpenSSL's verification error string in parentheses.
const char *const name_mismatch =
    "Reason: it was issued for another name than the server's (IP address mismatch).";
const char *const unknown_issuer =
    "Reason: it was issued by an unknown authority (self-signed certificate).";

TEST_P(CertificateCheck, ActsOnTheConfiguredAction)
{
    const auto &c = GetParam();
    // The gateway serves the given certificate in its default scenario.
    TestGateway gw({}, c.cert);
    auto o = at(gw);
    o.cert_action = c.action;
    login_process login(o);
    login_result r = login.run({}, answers(c.answers));
    ASSERT_EQ(r.questions.size(), c.questions);
    for (const auto &q : r.questions) {
        // Each question starts with "Certificate:$", "$" separating the shown lines, and holds
        // "Certificate:" only at its start.
        EXPECT_EQ(q.rfind("Certificate:$", 0), 0u) << "the heading once, then the certificate: " << q;
        EXPECT_EQ(q.find("Certificate:", 1), std::string::npos) << q;
        EXPECT_NE(q.find("Subject:"), std::string::npos) << q;
        // The text after the last "$" is the reason line.
        EXPECT_EQ(q.substr(q.rfind('$') + 1), c.reason) << q;
    }
    if (c.success)
        EXPECT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
    else
        EXPECT_EQ(r.line, "1|SSL connect failed.");
}

// Action 0 accepts without asking, 1 asks and accepts only on "1", 2 refuses without asking; an
// unanswered question refuses too.
INSTANTIATE_TEST_SUITE_P(
    Gateway, CertificateCheck,
    ::testing::Values(cert_case{"trusted", Cert::server, 1, {}, 0, true},
                      cert_case{"other_host_asked_accepted", Cert::wrong_host, 1, {"1"}, 1, true, name_mismatch},
                      cert_case{"other_host_asked_refused", Cert::wrong_host, 1, {"0"}, 1, false, name_mismatch},
                      cert_case{"other_host_no_answer", Cert::wrong_host, 1, {}, 1, false, name_mismatch},
                      cert_case{"other_host_action_reject", Cert::wrong_host, 2, {"1"}, 0, false},
                      cert_case{"other_host_action_accept", Cert::wrong_host, 0, {}, 0, true},
                      // Self-signed and therefore failing more than one step: still one question.
                      cert_case{"untrusted_asked_accepted", Cert::untrusted, 1, {"1"}, 1, true, unknown_issuer},
                      cert_case{"untrusted_action_reject", Cert::untrusted, 2, {}, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Certificate, TheReasonLineNamesTheVerificationError)
{
    // Two OpenSSL errors share each of the first two sentences; each other error has one of its
    // own.
    const std::pair<int, const char *> cases[] = {
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "it was issued by an unknown authority"},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "it was issued by an unknown authority"},
        {X509_V_ERR_HOSTNAME_MISMATCH, "it was issued for another name than the server's"},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, "it was issued for another name than the server's"},
        {X509_V_ERR_CERT_HAS_EXPIRED, "it has expired"},
        {X509_V_ERR_CERT_NOT_YET_VALID, "it is not valid yet"},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, "it did not pass verification"},
    };
    // The expected line is "Reason: " + sentence + " (" + OpenSSL's error string + ").".
    for (const auto &[error, why] : cases)
        EXPECT_EQ(hvc::https::certificate_reason(error),
                  std::string("Reason: ") + why + " (" + X509_verify_cert_error_string(error) + ").")
            << error;
}

TEST(Certificate, WithoutTrustedCaDirectoryEvenTheGatewaysOwnIsQuestioned)
{
    TestGateway gw;
    auto o = at(gw);
    o.trust_ca = false;
    // Without the copied CA directory even the gateway's certificate fails verification, and
    // action 2 refuses it without a question.
    o.cert_action = 2;
    login_process login(o);
    EXPECT_EQ(login.run({}).line, "1|SSL connect failed.");
}

TEST(Certificate, AnAcceptedCertificateIsNotAskedForAgainOnReconnections)
{
    TestGateway gw({"--scenario", "new-pin"}, Cert::untrusted);
    login_process login(at(gw));
    // "1" accepts the untrusted certificate and "4321" answers the PIN question.
    login_result r = login.run({}, answers({"1", "4321"}));
    ASSERT_EQ(r.questions.size(), 2u);
    EXPECT_EQ(r.questions[0].rfind("Certificate:", 0), 0u);
    EXPECT_EQ(r.questions[1].rfind("Gateway: Your token needs a new PIN.", 0), 0u);
    ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
    // The new-PIN post went out on a second connection, accepted without a question.
    auto posts = gw.requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 2u);
    // The second post used its own connection, yet only one certificate question came.
    EXPECT_NE(posts[0].conn, posts[1].conn);
    // The accepted certificate is handed on for the tunnel connection.
    EXPECT_EQ(login.fingerprint_line(), sha256_of_pem(TestGateway::cert_path(Cert::untrusted)) + "\n");
}

TEST(Certificate, TheFingerprintOfAVerifiedCertificateIsHandedOnToo)
{
    TestGateway gw;
    login_process login(at(gw));
    ASSERT_EQ(login.run({}).line.rfind("0|", 0), 0u);
    // The fingerprint line is the SHA-256 hex of the served certificate plus a line feed.
    EXPECT_EQ(login.fingerprint_line(), sha256_of_pem(TestGateway::cert_path(Cert::server)) + "\n");
}

// Hands the first connection to one gateway and every later one to another, as a
// man in the middle would after the user accepted the first certificate.
class switching_forwarder {
public:
    // Listens on a loopback port chosen by the kernel and forwards in its own thread: the first
    // connection goes to first_port, every later one to later_port.
    switching_forwarder(int first_port, int later_port) : first_(first_port), later_(later_port)
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 8);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after listen_ and port_ are set.
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends the serve loop within one 50 ms poll; the join comes before closing
    // listen_ so the thread stops using it first.
    ~switching_forwarder()
    {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

private:
    // A socket connected to the loopback port, or -1 when the connection fails.
    static int connect_to(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void serve()
    {
        std::vector<std::pair<int, int>> pairs;
        int accepted = 0;
        while (!stop_) {
            // Rebuilt every pass: index 0 is the listener, then pair i's client and server at 1 +
            // 2i and 2 + 2i.
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (auto [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            // The 50 ms timeout lets the loop see stop_ regularly.
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < pairs.size();) {
                bool closed = false;
                for (int side = 0; side < 2; ++side) {
                    const pollfd &p = fds[1 + 2 * i + side];
                    // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and
                    // closes the pair.
                    if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    char buf[16384];
                    ssize_t n = read(p.fd, buf, sizeof buf);
                    // Side 0 is the client, whose bytes go to the server; side 1 goes back.
                    int to = side == 0 ? pairs[i].second : pairs[i].first;
                    // A short write is taken as a closed pair, not retried.
                    if (n <= 0 || write(to, buf, static_cast<size_t>(n)) != n)
                        closed = true;
                }
                if (closed) {
                    close(pairs[i].first);
                    close(pairs[i].second);
                    // Removing the pair and its two poll entries together keeps the index
                    // arithmetic right for the pairs after it, which is why i is not advanced.
                    pairs.erase(pairs.begin() + static_cast<long>(i));
                    fds.erase(fds.begin() + 1 + 2 * static_cast<long>(i), fds.begin() + 3 + 2 * static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            // New connections join after the pass, so the poll entries match the pairs.
            if (fds[0].revents & POLLIN) {
                int client = accept(listen_, nullptr, nullptr);
                // accepted counts connections, so only the first goes to first_.
                int server = connect_to(accepted++ == 0 ? first_ : later_);
                if (client >= 0 && server >= 0) {
                    pairs.emplace_back(client, server);
                } else {
                    for (int fd : {client, server})
                        if (fd >= 0)
                            close(fd);
                }
            }
        }
        // Pairs still open when the loop stops are closed here.
        for (auto [a, b] : pairs) {
            close(a);
            close(b);
        }
    }

    int first_, later_;
    int listen_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it on the test's thread while serve reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Certificate, ASecondDifferentCertificateAfterAcceptanceIsRefused)
{
    TestGateway first({"--scenario", "token"}, Cert::untrusted);
    TestGateway second({"--scenario", "token"}, Cert::wrong_host);
    switching_forwarder mitm(first.port(), second.port());
    login_process::options o;
    o.port = std::to_string(mitm.port());
    login_process login(o);
    // "1" accepts the first certificate and "123456" answers the token question.
    login_result r = login.run({}, answers({"1", "123456"}));
    // One certificate question and the token question; the token post's new
    // connection meets the other certificate and is refused without a question.
    ASSERT_EQ(r.questions.size(), 2u);
    EXPECT_EQ(r.questions[0].rfind("Certificate:", 0), 0u);
    EXPECT_EQ(r.line, "1|SSL connect failed.");
    // The second gateway got no request: the connection was refused during TLS, before any HTTP.
    EXPECT_TRUE(second.requests().empty());
    EXPECT_NE(login.log().find("refused a certificate other than the one accepted"), std::string::npos);
}

// --- a hostile gateway -------------------------------------------------------

// Bytes that a terminal acts on: C0 controls, DEL, C1 controls and the
// bidirectional marks and overrides as UTF-8.
bool holds_terminal_control(std::string_view text)
{
    // Any C0 control below 0x20, or DEL.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    // The multi-byte sequences named in the comment above, searched as raw bytes.
    for (std::string_view raw : {"\xc2\x80", "\xc2\x9b", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xaa", "\xe2\x80\xab",
                                 "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9",
                                 "\xe2\x80\xa8", "\xe2\x80\xa9", "\xd8\x9c", "\xc2\xad", "\xef\xbb\xbf"})
        if (text.find(raw) != std::string_view::npos)
            return true;
    return false;
}

// The lines a client shows for a question: its text split at every "$".
std::vector<std::string> shown_lines(const std::string &question)
{
    // Worked case: "a$b$" gives "a", "b" and a final "".
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = question.find('$', start)) != std::string::npos; start = at + 1)
        out.push_back(question.substr(start, at - start));
    out.push_back(question.substr(start));
    return out;
}

// An emoji sequence held together by U+200D.
constexpr std::string_view joined_emoji = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb";

struct hostile_case {
    const char *name;
    // The test gateway's arguments; each case passes two --scenario options.
    std::vector<std::string> gateway;
    std::vector<std::string> answers;
    const char *starts;   // how the one question begins
    std::string carries;  // what the question shows of the gateway's text, escaped
};

void PrintTo(const hostile_case &c, std::ostream *os)
{
    *os << c.name;
}

class HostileGatewayText : public ::testing::TestWithParam<hostile_case> {};

// The gateway's words reach the session process as one question line that
// a terminal cannot act on, marked as the gateway's, with the gateway's "$"
// shown rather than taken as a line break; the login goes on as with any
// gateway.
TEST_P(HostileGatewayText, ReachesTheSessionAsOneHarmlessQuestion)
{
    const auto &c = GetParam();
    TestGateway gw(c.gateway);
    login_process login(at(gw));
    login_result r = login.run({}, answers(c.answers));
    ASSERT_EQ(r.questions.size(), 1u) << r.line;
    const std::string &q = r.questions[0];
    // The expectations hold escapes as literal text, so "\\x1b" here is the four characters the
    // question shows, not the control byte.
    EXPECT_EQ(q.rfind(c.starts, 0), 0u) << q;
    EXPECT_FALSE(holds_terminal_control(q)) << q;
    // No raw "$" at all: the gateway's "$" shows as \x24, so it cannot split the question into
    // lines.
    EXPECT_EQ(q.find('$'), std::string::npos) << q;
    EXPECT_NE(q.find(c.carries), std::string::npos) << q;
    EXPECT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
    const std::string log = login.log();
    // Raw sequences of the gateway's text that must not reach the engine log.
    for (std::string_view raw : {"\x1b", "\xe2\x80\xae", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xd8\x9c", "\xc2\xad",
                                 "\xef\xbb\xbf"})
        EXPECT_EQ(log.find(raw), std::string::npos) << "the gateway's controls reached the engine log";
    // The joiner of an emoji sequence is text: kept in the question and the log.
    if (c.carries.find(joined_emoji) != std::string::npos)
        EXPECT_NE(log.find(joined_emoji), std::string::npos) << log;
}

// The escaped expectations carry raw bytes only in the joiner, look-alike and emoji cases, where
// the question keeps them as they came.
INSTANTIATE_TEST_SUITE_P(
    Gateway, HostileGatewayText,
    ::testing::Values(
        hostile_case{"NewPinMessage",
                     {"--scenario", "new-pin", "--scenario", "hostile-text"},
                     {"4321"},
                     "Gateway: Your token needs a new PIN.\\x1b[2J\\x1b[H\\x1b]0;owned\\x07",
                     "\\u202etxt.exe\\x24INJECTED\\x1b[8m"},
        hostile_case{"PasswordChangeMessage",
                     {"--scenario", "password-change", "--scenario", "hostile-text"},
                     {"n3w-Passw0rd"},
                     "ChangePassword:Gateway: Your token needs a new PIN.\\x1b[2J",
                     "\\u202etxt.exe\\x24INJECTED\\x1b[8m"},
        // The tokeninfo's line break would have ended the question there and
        // made the rest a login line of its own.
        hostile_case{"TokenInfo",
                     {"--scenario", "token-email", "--scenario", "hostile-text"},
                     {"123456"},
                     "Gateway: An email message containing a Token Code will be sent to "
                     "<d***@corp.example.test\\x0a4|INJECTED",
                     "\\x1b[31mcall +1 555 0100\\x1b[0m \\x24\\u202egpj.exe> in a moment."},
        // Separators would start a line of their own in a log or a label;
        // the bidi mark and the other format characters hide or turn text.
        hostile_case{"SeparatorsInPinMessage",
                     {"--scenario", "new-pin", "--scenario", "separator-text"},
                     {"4321"},
                     "Gateway: Your token needs a new PIN.\\u2028FORGED line\\u2029FORGED paragraph",
                     "\\u061cmark soft\\xadhyphen \\ufeffbom " + std::string(joined_emoji) + " kept"},
        // The gateway's words posing as the client's own certificate
        // question, whose yes would go to the gateway as the new PIN, are
        // marked like any other.
        hostile_case{"NewPinMessagePosingAsTheCertificateQuestion",
                     {"--scenario", "new-pin", "--scenario", "posing-text"},
                     {"4321"},
                     "Gateway: Certificate:",
                     "SHA-256 fingerprint: 00:11:22:33"},
        // The same behind what a terminal shows as nothing, or as blank.
        hostile_case{"NewPinMessagePosingAfterAJoiner",
                     {"--scenario", "new-pin", "--scenario", "posing-joiner"},
                     {"4321"},
                     "Gateway: \xe2\x80\x8d" "Certificate:",
                     "SHA-256 fingerprint: 00:11:22:33"},
        hostile_case{"NewPinMessagePosingAfterASpace",
                     {"--scenario", "new-pin", "--scenario", "posing-space"},
                     {"4321"},
                     "Gateway:  Certificate:",
                     "SHA-256 fingerprint: 00:11:22:33"},
        // The same with a letter of another script that looks the same.
        hostile_case{"NewPinMessagePosingWithALookAlikeLetter",
                     {"--scenario", "new-pin", "--scenario", "posing-lookalike"},
                     {"4321"},
                     "Gateway: \xd0\xa1" "ertificate:",
                     "SHA-256 fingerprint: 00:11:22:33"},
        // The same word in capital letters.
        hostile_case{"NewPinMessagePosingInCapitals",
                     {"--scenario", "new-pin", "--scenario", "posing-capitals"},
                     {"4321"},
                     "Gateway: CERTIFICATE:",
                     "SHA-256 fingerprint: 00:11:22:33"},
        // The same behind a wall of controls that shows as rows of escapes.
        hostile_case{"NewPinMessagePosingAfterAWall",
                     {"--scenario", "new-pin", "--scenario", "posing-after-wall"},
                     {"4321"},
                     "Gateway: \\x01\\x01",
                     "\\x01Certificate:\\x24Subject: CN=vpn.corp.example.test\\x24SHA-256 fingerprint: 00:11:22:33"},
        hostile_case{"PasswordChangeMessagePosingAsTheCertificateQuestion",
                     {"--scenario", "password-change", "--scenario", "posing-text"},
                     {"n3w-Passw0rd"},
                     "ChangePassword:Gateway: Certificate:",
                     "SHA-256 fingerprint: 00:11:22:33"},
        hostile_case{"SeparatorsInTokenInfo",
                     {"--scenario", "token-email", "--scenario", "separator-text"},
                     {"123456"},
                     "Gateway: An email message containing a Token Code will be sent to "
                     "<d***@corp.example.test\\u2028FORGED",
                     "\\u2029\\u061c\\xad\\ufeff" + std::string(joined_emoji) + "> in a moment."}),
    [](const auto &info) { return std::string(info.param.name); });

// Line and paragraph separators, a bidi mark and other format characters in
// a certificate's name show as escapes in the question and never reach the
// log raw; the joiner of an emoji sequence is kept.
TEST(HostileGatewayCertificate, SeparatorsInANameShowAsEscapes)
{
    hvc_test::temp_dir dir;
    // The unit name holds raw separators and format characters followed by the emoji sequence.
    const std::string unit = "sep\xe2\x80\xa8" "FORGED\xe2\x80\xa9\xd8\x9c\xc2\xad\xef\xbb\xbf" + std::string(joined_emoji);
    hvc_test::hostile_cert cert(dir.path(), 0, "separators", unit);
    // The gateway serves the hostile certificate and its key.
    TestGateway gw({"--cert", cert.pem(), "--key", cert.key()});
    login_process login(at(gw));
    // "1" accepts the certificate, which is not trusted.
    login_result r = login.run({}, answers({"1"}));
    ASSERT_EQ(r.questions.size(), 1u) << r.line;
    const std::string &q = r.questions[0];
    EXPECT_FALSE(holds_terminal_control(q)) << q;
    // The unit shows as "OU=" with each raw character escaped and the emoji sequence left as it
    // is.
    EXPECT_NE(q.find("OU=sep\\u2028FORGED\\u2029\\u061c\\xad\\ufeff" + std::string(joined_emoji)), std::string::npos)
        << q;
    const std::string log = login.log();
    for (std::string_view raw : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xd8\x9c", "\xc2\xad", "\xef\xbb\xbf"})
        EXPECT_EQ(log.find(raw), std::string::npos) << "a raw separator reached the engine log";
    EXPECT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
}

// A certificate printed field by field: no field can move the cursor, hide
// a line, turn text around or start a line of its own (every shown line but
// the reason is indented), and bytes that are not UTF-8 show as escapes.
TEST(HostileGatewayCertificate, IsShownFieldByFieldAsText)
{
    hvc_test::temp_dir dir;
    hvc_test::hostile_cert cert(dir.path());
    TestGateway gw({"--cert", cert.pem(), "--key", cert.key()});
    login_process login(at(gw));
    login_result r = login.run({}, answers({"1"}));
    ASSERT_EQ(r.questions.size(), 1u) << r.line;
    const std::string &q = r.questions[0];
    EXPECT_FALSE(holds_terminal_control(q)) << q;
    const auto lines = shown_lines(q);
    // At least the heading, one field line and the reason line.
    ASSERT_GE(lines.size(), 3u) << q;
    EXPECT_EQ(lines.front(), "Certificate:");
    EXPECT_EQ(lines.back().rfind("Reason: ", 0), 0u) << q;
    // Every line between the heading and the reason starts with four spaces.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("    ", 0), 0u) << "a line of its own: " << lines[i];
    // Returns the first shown line that contains text, or "" when none does.
    auto line_with = [&](std::string_view text) {
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos)
                return l;
        return std::string();
    };
    // Subject and issuer are indented eight spaces, with the gateway's "$" and the bidi override
    // shown escaped.
    EXPECT_EQ(line_with("Subject: "), "        Subject: O=hvc\\x24hostile, CN=localhost\\u202etxt.exe\\x24INJECTED");
    EXPECT_EQ(line_with("Issuer: "), "        Issuer: O=hvc\\x24hostile, CN=localhost\\u202etxt.exe\\x24INJECTED");
    // The comment's line break is a blank: the rest is no line of its own.
    EXPECT_EQ(line_with("Certificate verified OK"),
              "                \\x1b[2J\\x1b[H\\x1b]0;gateway\\x07\\x1b[32mCertificate verified OK (trusted CA)\\x1b[0m "
              "Issued by \\xff\\xfe corp\\x1b[8m");
    EXPECT_NE(line_with("Netscape Comment:"), "");
    EXPECT_NE(line_with("        Serial Number: 1d"), "") << q;
    EXPECT_NE(line_with("    SHA-256 Fingerprint: "), "") << q;
    EXPECT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
    const std::string log = login.log();
    // The raw escape byte is absent from the log while its escaped form is present.
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "the certificate's escapes reached the engine log";
    EXPECT_NE(log.find("\\x1b[32mCertificate verified OK"), std::string::npos);
}

// A tunnel parameter or a cookie that holds the success line's separator
// (or a line break) would add or shift the line's fields: the login refuses it.
TEST(HostileGatewayTunnelParameters, ThatCouldForgeTheSuccessLineAreRefused)
{
    struct row {
        const char *name;
        std::vector<std::string> gateway;
        std::string line;
    } rows[] = {
        {"separator in the tunnel text",
         {"--tunnel-text", "10.9.0.0/255.255.0.0|10.1.1.1|443|1|x|forged-cookie"},
         "1|Failed to parse zantisslvpn page."},
        {"line break in the tunnel text", {"--tunnel-text", "10.9.0.0/255.255.0.0\n0|forged"},
         "1|Failed to parse zantisslvpn page."},
        {"separator in the address", {"--tunnel-addr", "10.1.1.1|9:443"}, "1|Failed to parse zantisslvpn page."},
        {"separator in the cookie", {"--cookie", "abc|def"}, insufficient},
        {"blank in the cookie", {"--cookie", "abc def"}, insufficient},
    };
    // SCOPED_TRACE names the row in failure messages; each row gets its own gateway and login
    // child.
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.name);
        TestGateway gw(rw.gateway);
        login_process login(at(gw));
        EXPECT_EQ(login.run({}).line, rw.line);
    }
}

// --- proxies -----------------------------------------------------------------

struct proxy_case {
    const char *name;
    // The authentication the proxy demands.
    hvc::test::squid_proxy::auth mode;
    std::string proxy_password;
    std::string line_prefix;
};

void PrintTo(const proxy_case &c, std::ostream *os)
{
    *os << c.name;
}


class ThroughProxy : public ::testing::TestWithParam<proxy_case> {};

TEST_P(ThroughProxy, LogsInWithAFollowUpOnAFreshConnection)
{
    const auto &c = GetParam();
    // The proxy takes user "puser" with password "ppass" where its mode asks for credentials.
    hvc::test::squid_proxy proxy(c.mode, "puser", "ppass");
    if (!proxy.running())
        GTEST_SKIP() << "squid did not start: " << proxy.failure();
    // The token scenario gives a follow-up post, which goes through the proxy on a new connection.
    TestGateway gw({"--scenario", "token"});
    auto o = at(gw);
    o.proxy_host = "127.0.0.1";
    o.proxy_port = proxy.port_text();
    login_process login(o);
    credentials creds;
    creds.proxy_user = "puser";
    creds.proxy_password = c.proxy_password;
    login_result r = login.run(creds, answers({"123456"}));
    if (c.line_prefix == "0|") {
        ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line << "\n" << login.log();
        EXPECT_EQ(r.questions.size(), 1u);
        // Two logincheck posts: the credentials and the token code.
        EXPECT_EQ(gw.requests("/remote/logincheck").size(), 2u);
        const std::string log = login.log();
        // The proxy password is absent from the log.
        EXPECT_EQ(log.find("ppass"), std::string::npos);
    } else {
        EXPECT_EQ(r.line, c.line_prefix);
    }
}

// A wrong proxy password fails at the proxy with its own line.
INSTANTIATE_TEST_SUITE_P(Squid, ThroughProxy,
                         ::testing::Values(proxy_case{"open", hvc::test::squid_proxy::auth::none, "", "0|"},
                                           proxy_case{"basic", hvc::test::squid_proxy::auth::basic, "ppass", "0|"},
                                           proxy_case{"basic_refused", hvc::test::squid_proxy::auth::basic, "nope",
                                                      "1|Can not connect to proxy."},
                                           proxy_case{"ntlm", hvc::test::squid_proxy::auth::ntlm, "ppass", "0|"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Certificate, ThroughAProxyTheGatewaysNameIsChecked)
{
    hvc::test::squid_proxy proxy(hvc::test::squid_proxy::auth::none);
    if (!proxy.running())
        GTEST_SKIP() << "squid did not start: " << proxy.failure();
    // The certificate names 127.0.0.1 (the proxy's address here) but not 127.0.0.2.
    TestGateway gw({"--listen", "127.0.0.2:0"});
    auto o = at(gw);
    o.host = "127.0.0.2";
    o.proxy_host = "127.0.0.1";
    o.proxy_port = proxy.port_text();
    // Action 2 refuses the mismatch without asking.
    o.cert_action = 2;
    login_process login(o);
    EXPECT_EQ(login.run({}).line, "1|SSL connect failed.");
    // No request reached the gateway.
    EXPECT_TRUE(gw.requests().empty());
}

// --- start-up, credentials and the log ----------------------------------------

TEST(Login, CredentialLinesAreReadWhole)
{
    // The gateway gets the test CA for client certificates; its log line checked below records the
    // certificate's subject and its verification.
    TestGateway gw({"--client-ca", TestGateway::ca_path()});
    login_process login(at(gw));
    // A PKCS#12 path longer than 255 characters, and a last line without its line feed.
    std::string dir = login.helper() + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    fs::create_directories(dir);
    // The path runs past 255 characters: the helper directory plus 120 + 120 + 40 characters and
    // ".p12".
    std::string p12 = dir + "/" + std::string(40, 'p') + ".p12";
    fs::copy_file(TestGateway::cert_dir() + "/client.p12", p12);
    credentials creds;
    creds.pkcs12_path = p12;
    creds.pkcs12_password = "p12-pass";
    creds.last_line_feed = false;
    login_result r = login.run(creds);
    ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line << "\n" << login.log();
    EXPECT_NE(gw.log().find("client-cert=\"/O=hvc testbed/CN=hvc test client\" verify=ok"), std::string::npos)
        << gw.log();
}

TEST(Login, Pkcs12Failures)
{
    TestGateway gw;
    struct {
        std::string path, password, line;
    } cases[] = {
        {"/nonexistent/client.p12", "x", "1|SSL Error."},
        {TestGateway::ca_path(), "x", "1|Invalid PKCS#12 file."},
        {TestGateway::cert_dir() + "/client.p12", "wrong", "1|Invalid password for PKCS#12."},
    };
    for (const auto &c : cases) {
        // A new child for each case, while one gateway serves all three.
        login_process login(at(gw));
        credentials creds;
        creds.pkcs12_path = c.path;
        creds.pkcs12_password = c.password;
        EXPECT_EQ(login.run(creds).line, c.line) << c.path;
    }
    // All three failures come before any request reaches the gateway.
    EXPECT_TRUE(gw.requests().empty());
}

TEST(Login, SecretsNeverReachTheLog)
{
    TestGateway gw({"--scenario", "password-change"});
    auto o = at(gw);
    // At level 8 the requests are logged.
    o.loglevel = 8;
    login_process login(o);
    login_result r = login.run({}, answers({"Brand-New-Secret"}));
    ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
    const std::string cookie = fields(r.line)[5];
    // The interrupt adds the logout, with the cookie, to what the log below must keep secret.
    ASSERT_TRUE(login.interrupt(10s));
    const std::string log = login.log();
    EXPECT_NE(log.find("POST [") , std::string::npos) << "the requests are logged at this level";
    // "demo-pass" is 9 bytes.
    EXPECT_NE(log.find("credential=[hidden, 9 bytes]"), std::string::npos);
    for (const std::string &secret : {std::string("demo-pass"), std::string("Brand-New-Secret"), cookie})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log";
}

// Also where the gateway's question itself repeats a code (clock drift).
TEST(Login, TokenCodesNeverReachTheLog)
{
    struct code_case {
        std::vector<std::string> gateway;
        std::vector<std::string> codes;
    };
    // One code, then the drift case with two codes, where the gateway's question repeats the first
    // code.
    const code_case cases[] = {
        {{"--scenario", "token", "--token", "918273"}, {"918273"}},
        {{"--scenario", "token-drift", "--token", "918273", "--next-token", "564738"}, {"918273", "564738"}},
    };
    for (const auto &c : cases) {
        TestGateway gw(c.gateway);
        auto o = at(gw);
        o.loglevel = 8;
        login_process login(o);
        login_result r = login.run({}, answers(c.codes));
        ASSERT_EQ(r.line.rfind("0|", 0), 0u) << r.line;
        ASSERT_EQ(r.questions.size(), c.codes.size());
        const std::string log = login.log();
        EXPECT_NE(log.find("show user:"), std::string::npos) << "the questions are logged";
        for (const auto &code : c.codes)
            EXPECT_EQ(log.find(code), std::string::npos) << code << " is in the log";
    }
}

TEST(Login, TheTrustedCaScriptRunsWithoutAShell)
{
    hvc_test::temp_dir scratch;
    const std::string marker = scratch.file("pwned");
    TestGateway gw;
    auto o = at(gw);
    // A helper directory whose name would break out of a quoted shell word.
    o.helper_name = "x'\"$(touch " + marker + ")\"'";
    login_process login(o);
    // construct_trustca writes script-ran into the directory it receives as its first argument.
    hvc_test::write_file(login.helper() + "/construct_trustca",
                         "open(my $f, '>', \"$ARGV[0]/script-ran\") or die; print $f \"ok\\n\";\n");
    ASSERT_EQ(login.run({}).line.rfind("0|", 0), 0u) << login.log();
    // The script ran with the trusted-CA directory as that argument.
    EXPECT_TRUE(fs::exists(login.trust_dir() + "/script-ran"));
    // The marker's absence shows the name was never interpreted by a shell.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(Login, AWrongArgumentCountIsRefused)
{
    hvc_test::temp_dir dir;
    // The program name and one argument; the count given below is 1.
    char a0[] = "login", a1[] = "/nonexistent";
    char *argv[] = {a0, a1, nullptr};
    // The refusal is final: the program waits for signals, so run it in a child.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    // In the child, standard output goes to the pipe and alarm(5) ends it after five seconds,
    // since the refusal does not return.
    if (pid == 0) {
        dup2(out[1], 1);
        alarm(5);
        get_zantisslvpn_info(1, argv);
        // Reached only if get_zantisslvpn_info returns.
        _exit(3);
    }
    close(out[1]);
    char buf[64] = {};
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    // Only the refusal line with its line feed is expected.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "1|Invalid arguments.\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
}

// --- the clock watch ---------------------------------------------------------

TEST(ClockWatch, EndsOnAJumpOfMoreThan120Seconds)
{
    // Each case gives the times read in turn (nullopt for a failed read), whether a jump is
    // expected, and how many reads happen.
    struct {
        std::vector<std::optional<time_t>> times;
        bool jumped;
        size_t reads;
    } cases[] = {
        {{100, 104, 108, 300}, true, 4},
        {{100, 104, 224, 228}, false, 4},           // exactly 120 s is no jump
        {{100, std::nullopt, 104, 225}, true, 4},   // a failed read is skipped
        {{100, 50, 170}, false, 3},                 // backwards: the later time is the new base
        {{100, 50, 171}, true, 3},
    };
    for (const auto &c : cases) {
        size_t reads = 0;
        // The first callback reads the time, the second says whether to keep watching; here
        // watching lasts until the list runs out. Worked case: 108 to 300 is 192 s, a jump at the
        // fourth read, while 104 to 224 is exactly 120 s and no jump.
        bool jumped = hvc::login::watch_clock([&]() { return c.times[reads++]; },
                                              [&]() { return reads < c.times.size(); });
        EXPECT_EQ(jumped, c.jumped);
        EXPECT_EQ(reads, c.reads);
    }
}

} // namespace
