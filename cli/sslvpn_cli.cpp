// sslvpn_cli: connects to a Pellarock gateway from a terminal. It asks for the
// passwords without echo, prints the engine's notices and statuses, answers
// its questions on the terminal, keeps the tunnel until Ctrl-C or until the
// tunnel goes down, and with --keepalive connects again after a loss, waiting
// longer after each attempt that did not last.
//
// Everything the engine hands over may carry the gateway's words: it reaches
// the terminal only as for_terminal makes it, so no escape sequence of a
// gateway's ever does, whatever character set the terminal reads.
#include "io.h"
#include "message.h"
#include "session.h"
#include "shown_text.h"
#include "url.h"

#include <fcntl.h>
#include <getopt.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

// Longest line taken for a prompt's answer or a confirmed new password.
constexpr size_t answer_limit = 255;
// Longest password taken at start; the engine passes it on whole.
constexpr size_t password_limit = 4095;
// Begins the line where the user types the answer to any question but the
// client's own: however long the question, or the escapes its text shows,
// the user sees whom the answer goes to right where it is typed.
constexpr const char *gateway_answer_mark = "Answer to the gateway: ";

std::atomic<int> connected{0};
// Ctrl-C, SIGTERM or a hang-up: the program ends. A flag of its own, never
// told from a down code by its number.
std::atomic<bool> user_quit{false};
// The last down code of this connect cycle, 0 while none came.
std::atomic<int> down_code{0};
// Down code 2 came in this cycle: the connect failed (a refused login, a
// gateway that could not be reached, routes that could not be set), which
// another attempt would only repeat.
std::atomic<bool> start_failed{false};
// When the tunnel of this cycle began to run (steady milliseconds), 0 while not.
std::atomic<long long> running_since{0};
std::atomic<int> reconnect{0};
// The SHA-256 fingerprint of the certificate the user accepted in this process.
std::mutex accepted_lock;
std::string accepted_certificate;
std::string answer_buffer;
// Whether the terminal reads UTF-8, as the user's locale says at start.
bool terminal_reads_utf8 = true;

// The main thread waits on this pipe; signal handlers and the down callback
// write a byte to wake it. Only this process's own thread is woken.
int wake_rd = -1;
int wake_wr = -1;

void wake_main()
{
    const int saved = errno;
    const char byte = 1;
    if (wake_wr >= 0) {
        ssize_t n = write(wake_wr, &byte, 1);
        (void)n; // a full pipe already holds a wake-up
    }
    errno = saved;
}

void drain_wake()
{
    char scrap[64];
    while (read(wake_rd, scrap, sizeof scrap) > 0) {
    }
}

bool interrupted()
{
    return user_quit.load();
}

// The connect cycle is over: the user quit, or the tunnel went down.
bool cycle_over()
{
    return user_quit.load() || down_code.load() != 0;
}

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void usage(const char *program)
{
    fprintf(stderr,
            "usage:%s [--proxy proxyaddress:proxyport] --server vpnserveraddress:vpnport [--proxyuser proxyuser] "
            "[--vpnuser vpnuser] [--pkcs12 pkcs12path] [--keepalive] \n",
            program);
    exit(255);
}

// Standard input, line by line; the wait gives up once the user pressed
// Ctrl-C, so that a question being asked never holds the program.
class terminal_input {
public:
    // One line without its line feed; nullopt at the end of the input, on an
    // error or after Ctrl-C. At most `limit` characters are kept.
    std::optional<std::string> line(size_t limit, bool echo, const char *prompt = nullptr, FILE *shown_on = stderr)
    {
        // Echo goes off before the question shows, so that an answer typed
        // at once is not echoed either; what was typed ahead is kept.
        echo_guard guard(echo);
        if (prompt) {
            fputs(prompt, shown_on);
            fflush(shown_on);
        }
        std::string out;
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                out.append(pending_, 0, nl);
                pending_.erase(0, nl + 1);
                if (!echo)
                    fputc('\n', stderr);
                if (out.size() > limit)
                    out.resize(limit);
                return out;
            }
            if (interrupted())
                return std::nullopt;
            pollfd p = {STDIN_FILENO, POLLIN, 0};
            const int n = poll(&p, 1, 200);
            if (n < 0 && errno != EINTR)
                return std::nullopt;
            if (n <= 0)
                continue;
            char chunk[512];
            const ssize_t r = read(STDIN_FILENO, chunk, sizeof chunk);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0) {
                if (pending_.empty())
                    return std::nullopt;
                out = std::move(pending_);
                pending_.clear();
                if (out.size() > limit)
                    out.resize(limit);
                return out;
            }
            pending_.append(chunk, static_cast<size_t>(r));
        }
    }

private:
    // Echo off on a terminal for one read, back on whichever way it ends.
    class echo_guard {
    public:
        explicit echo_guard(bool echo)
        {
            if (echo || tcgetattr(STDIN_FILENO, &saved_) != 0)
                return;
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        }
        ~echo_guard()
        {
            if (active_)
                tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        }
        echo_guard(const echo_guard &) = delete;
        echo_guard &operator=(const echo_guard &) = delete;

    private:
        termios saved_{};
        bool active_ = false;
    };

    std::string pending_;
};

terminal_input input;

std::optional<std::string> ask_secret(const char *prompt, size_t limit)
{
    return input.line(limit, false, prompt);
}

std::string read_password(const char *prompt, const char *error)
{
    auto pw = ask_secret(prompt, password_limit);
    if (!pw) {
        fprintf(stderr, "%s\n", error);
        return {};
    }
    return *pw;
}

void learn_terminal_charset()
{
    // The process itself stays in the C locale: keys, header names and
    // answers are compared in ASCII, which a locale such as Turkish would
    // fold differently (and the forked session children inherit it).
    const locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0)) {
        terminal_reads_utf8 = false;
        return;
    }
    const char *codeset = nl_langinfo_l(CODESET, user);
    terminal_reads_utf8 = codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
    freelocale(user);
}

// Text from outside the program (the gateway's words, its certificate's
// names, the engine's lines that carry them) as this terminal can show it.
// A terminal that does not read UTF-8 takes every byte for a character: the
// continuation bytes 0x80 to 0x9f of a gateway's letters are C1 controls to
// it, 0x9b opening a control sequence. There every byte beyond ASCII shows
// as an escape, as the controls do.
std::string for_terminal(std::string_view outside)
{
    std::string text = hvc::shown_text(outside);
    if (terminal_reads_utf8)
        return text;
    constexpr char hex_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
            continue;
        }
        out += "\\x";
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 0xf]);
    }
    return out;
}

// A question as the terminal shows it: as text, each "$" a line break.
std::string shown(const char *prompt)
{
    std::string text = for_terminal(prompt ? prompt : "");
    std::replace(text.begin(), text.end(), '$', '\n');
    return text;
}

const char *answer(std::string text)
{
    answer_buffer = std::move(text);
    return answer_buffer.c_str();
}

const char *certificate_answer(const char *prompt)
{
    {
        std::lock_guard lock(accepted_lock);
        // Only the very certificate accepted before is taken without asking:
        // the same key, not merely the same fields.
        const std::string fingerprint = hvc::msg::certificate_fingerprint(prompt);
        if (!fingerprint.empty() && accepted_certificate == fingerprint) {
            reconnect = 1;
            return answer("1");
        }
    }
    printf("%s\n\n", shown(prompt).c_str());
    printf("The certificate for the SSLVPN server is invalid.\nYou are connecting to an untrusted server. which "
           "could put your confidential information at risk.\nWould you like to connect to this server? (Y/N)");
    fflush(stdout);
    auto line = input.line(answer_limit, true);
    if (!line) {
        printf("Input error\n");
        fflush(stdout);
        return answer("");
    }
    if (!line->empty() && ((*line)[0] == 'y' || (*line)[0] == 'Y')) {
        reconnect = 1;
        std::lock_guard lock(accepted_lock);
        accepted_certificate = hvc::msg::certificate_fingerprint(prompt);
        return answer("1");
    }
    return answer("0");
}

void refuse_long_password()
{
    printf("The password is too long: at most %zu characters.\n", answer_limit);
    fflush(stdout);
}

const char *change_password_answer(const char *prompt)
{
    printf("%s\n\n", shown(prompt).c_str());
    fflush(stdout);
    // The new password goes to the gateway, whose message may have scrolled
    // far above: these lines are marked as the other answers to it are.
    const std::string new_prompt = std::string(gateway_answer_mark) + "New password:";
    const std::string confirm_prompt = std::string(gateway_answer_mark) + "Confirm password:";
    for (;;) {
        // One character more than a password may have is read, so that a
        // longer entry is seen and refused: a cut one would "match" its cut
        // confirmation and the gateway would keep a password nobody chose.
        auto first = ask_secret(new_prompt.c_str(), answer_limit + 1);
        if (!first)
            fprintf(stderr, "Get password error\n");
        if (interrupted())
            return answer("");
        if (first && first->size() > answer_limit) {
            refuse_long_password();
            continue;
        }
        auto second = ask_secret(confirm_prompt.c_str(), answer_limit + 1);
        if (!second)
            fprintf(stderr, "Get password error\n");
        if (interrupted())
            return answer("");
        if (second && second->size() > answer_limit) {
            refuse_long_password();
            continue;
        }
        if (first.value_or("") == second.value_or(""))
            return answer(first.value_or(""));
        printf("These passwords don't match.\n");
        fflush(stdout);
    }
}

extern "C" int cli_print_callback(void *user_data, const char *text)
{
    const char *tag = static_cast<const char *>(user_data);
    if (!text)
        text = "";
    fprintf(stderr, "%s:%s\n", tag, for_terminal(text).c_str());
    const bool status = strncmp(tag, "STATUS:", 7) == 0;
    if (status && strcmp(text, "Tunnel running") == 0)
        running_since = steady_ms();
    // After the line: the main thread's "Press Ctrl-C to quit" follows it.
    if (status && strncmp(text, "Connected", 9) == 0) {
        connected = 1;
        wake_main();
    }
    return 0;
}

extern "C" void cli_vpndown_callback(void *, int code)
{
    fprintf(stderr, "SSLVPN down unexpectedly with error:%d\n", code);
    if (code == SSLVPN_DOWN_START_FAILED)
        start_failed = true;
    down_code = code;
    wake_main();
}

extern "C" const char *cli_prompt_callback(void *, const char *prompt)
{
    if (!prompt)
        prompt = "";
    switch (hvc::msg::kind_of_question(prompt).kind) {
    case hvc::msg::question_kind::certificate:
        return certificate_answer(prompt);
    case hvc::msg::question_kind::change_password:
        return change_password_answer(prompt);
    case hvc::msg::question_kind::text:
        break;
    }
    // What else the engine asks for is a token code or a PIN, entered into
    // password fields on the gateway's pages: read without echo, as the
    // window client does.
    auto line = input.line(answer_limit, false, (shown(prompt) + "\n" + gateway_answer_mark).c_str(), stdout);
    if (!line) {
        printf("Input error\n");
        fflush(stdout);
        return answer("");
    }
    return answer(*line);
}

extern "C" void cli_quit_handler(int)
{
    user_quit = true;
    // A create that is looking a name up learns of it too, wherever the
    // signal landed.
    sslvpn_session_note_quit();
    wake_main();
}

extern "C" void cli_wakeup_handler(int) {}

void install_handlers()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_rd = fds[0];
        wake_wr = fds[1];
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = cli_quit_handler;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A hung-up terminal ends the program the same way: the gateway session
    // is logged out and the system restored before it ends.
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = cli_wakeup_handler;
    sigaction(SIGUSR1, &sa, nullptr);
}

// Waits for a wake-up; ms < 0 without a limit.
void wait_wake(int ms)
{
    pollfd p = {wake_rd, POLLIN, 0};
    if (poll(&p, 1, ms) > 0)
        drain_wake();
}

struct settings {
    std::string gateway_host;
    int gateway_port = 0;
    std::string realm;
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_user, vpn_user, pkcs12_path;
    std::string proxy_password, vpn_password, pkcs12_password;
    bool have_server = false, have_proxy = false, keepalive = false;
};

// A port number; base from the prefix when `any_base`, else decimal.
std::optional<int> port_number(const std::string &text, bool any_base)
{
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text.c_str(), &end, any_base ? 0 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < 1 || v > 65535)
        return std::nullopt;
    return static_cast<int>(v);
}

bool take_proxy(settings &st, const char *value)
{
    const std::string text = value;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    auto port = port_number(text.substr(colon + 1), true);
    if (!port)
        return false;
    st.proxy_host = text.substr(0, colon);
    st.proxy_port = *port;
    st.have_proxy = true;
    return true;
}

bool take_server(settings &st, const char *value)
{
    std::string text = value;
    if (text.find("://") == std::string::npos)
        text = "https://" + text;
    std::unique_ptr<url_parts, decltype(&free_url)> url(parse_url(text.c_str()), free_url);
    if (!url || !url->scheme || strcmp(url->scheme, "https") != 0 || !url->host || !*url->host || !url->port)
        return false;
    auto port = port_number(url->port, false);
    if (!port)
        return false;
    st.gateway_host = url->host;
    st.gateway_port = *port;
    if (url->path && *url->path && strcmp(url->path, "/") != 0)
        st.realm = url->path;
    st.have_server = true;
    return true;
}

settings read_options(int argc, char **argv)
{
    enum { opt_proxy = 1, opt_server, opt_proxyuser, opt_vpnuser, opt_pkcs12, opt_keepalive, opt_help };
    static const option options[] = {
        {"proxy", required_argument, nullptr, opt_proxy},
        {"server", required_argument, nullptr, opt_server},
        {"proxyuser", required_argument, nullptr, opt_proxyuser},
        {"vpnuser", required_argument, nullptr, opt_vpnuser},
        {"pkcs12", required_argument, nullptr, opt_pkcs12},
        {"keepalive", no_argument, nullptr, opt_keepalive},
        {"help", no_argument, nullptr, opt_help},
        {nullptr, 0, nullptr, 0},
    };
    settings st;
    bool have_pkcs12 = false, have_vpnuser = false;
    int c;
    opterr = 1;
    while ((c = getopt_long_only(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
        case opt_proxy:
            if (!take_proxy(st, optarg))
                usage(argv[0]);
            break;
        case opt_server:
            if (!take_server(st, optarg))
                usage(argv[0]);
            break;
        case opt_proxyuser:
            st.proxy_user = optarg;
            break;
        case opt_vpnuser:
            st.vpn_user = optarg;
            have_vpnuser = true;
            break;
        case opt_pkcs12:
            st.pkcs12_path = optarg;
            have_pkcs12 = true;
            break;
        case opt_keepalive:
            st.keepalive = true;
            break;
        default:
            usage(argv[0]);
        }
    }
    if (optind < argc || !st.have_server)
        usage(argv[0]);
    if (!have_vpnuser && !have_pkcs12) {
        fprintf(stderr, "Username and certificate cannot be empty at the same time.\n");
        usage(argv[0]);
    }
    if (!st.proxy_user.empty())
        st.proxy_password = read_password("Password for proxy:", "Get proxy password error");
    if (have_vpnuser)
        st.vpn_password = read_password("Password for VPN:", "Get VPN password error");
    if (have_pkcs12)
        st.pkcs12_password = read_password("Password for PKCS#12:", "Get PKCS#12 password error");
    return st;
}

// subproc must be set-user-ID root; root itself may go on without that.
void check_installation(const char *home)
{
    const std::string path = std::string(home) + "/subproc";
    struct stat st;
    const bool ready = stat(path.c_str(), &st) == 0 && (st.st_mode & S_ISUID) && st.st_uid == 0;
    if (ready)
        return;
    if (geteuid() != 0) {
        fprintf(stderr, "Please run %s/setup to do the initial setup\n", home);
        exit(255);
    }
    if (setuid(0) != 0)
        perror("setuid");
}

const char *text_or_null(const std::string &s)
{
    return s.empty() ? nullptr : s.c_str();
}

// How a connect cycle ended, for keep-alive.
struct cycle_end {
    bool user_quit = false;
    bool start_failed = false;
    // How long its tunnel ran; zero when it never ran.
    std::chrono::milliseconds tunnel_ran{0};
};

// One connect cycle.
cycle_end connect_cycle(const settings &st, const char *home)
{
    connected = 0;
    reconnect = 0;
    down_code = 0;
    start_failed = false;
    running_since = 0;
    drain_wake();

    const char *error = nullptr;
    sslvpn_session *s = sslvpn_session_create(
        home, st.gateway_host.c_str(), st.gateway_port, st.realm.c_str(), text_or_null(st.vpn_user),
        text_or_null(st.vpn_password), st.have_proxy ? st.proxy_host.c_str() : nullptr, st.proxy_port,
        text_or_null(st.proxy_user), text_or_null(st.proxy_password), text_or_null(st.pkcs12_path),
        text_or_null(st.pkcs12_password), &error);
    if (!s) {
        const int why = errno;
        cycle_end end;
        end.user_quit = user_quit.load();
        if (end.user_quit)
            return end;
        fprintf(stderr, "Init SSLVPN error:%s\n", error ? error : "");
        // A name server that did not answer in the login's time is the
        // login's deadline, and one that could not answer now (refused,
        // failed, no network yet) says nothing of the name: keep-alive tries
        // again after its wait.
        if ((why == ETIMEDOUT || why == EAGAIN) && st.keepalive)
            return end;
        exit(255);
    }
    sslvpn_session_set_notice_callback(s, cli_print_callback, const_cast<char *>("NOTICE:"));
    sslvpn_session_set_status_callback(s, cli_print_callback, const_cast<char *>("STATUS:"));
    sslvpn_session_set_prompt_callback(s, cli_prompt_callback, nullptr);
    sslvpn_session_set_vpndown_callback(s, cli_vpndown_callback, nullptr);

    bool started = true;
    if (sslvpn_session_connect(s) != 0) {
        fprintf(stderr, "Connect SSLVPN error:%s\n", sslvpn_session_get_error(s));
        started = false;
    }
    while (started && !connected.load() && !cycle_over()) {
        wait_wake(100);
        if (reconnect.exchange(0) && !connected.load() && !cycle_over() && sslvpn_session_connect(s) != 0) {
            fprintf(stderr, "Connect SSLVPN error:%s\n", sslvpn_session_get_error(s));
            started = false;
        }
    }
    if (started) {
        fprintf(stderr, "Press Ctrl-C to quit\n");
        while (!cycle_over())
            wait_wake(-1);
        fprintf(stderr, "Clean up...\n");
        sslvpn_session_disconnect(s);
    }
    cycle_end end;
    if (const long long since = running_since.load())
        end.tunnel_ran = std::chrono::milliseconds(steady_ms() - since);
    sslvpn_session_destroy(s);
    end.user_quit = user_quit.load();
    end.start_failed = start_failed.load();
    return end;
}

// Keep-alive's wait before the next attempt: 1 s, doubled after each attempt
// up to a minute, and 1 s again after a tunnel that ran a minute.
class reconnect_backoff {
public:
    static constexpr std::chrono::seconds first{1};
    static constexpr std::chrono::seconds longest{60};

    std::chrono::seconds next(std::chrono::milliseconds tunnel_ran)
    {
        if (tunnel_ran >= longest)
            wait_ = first;
        const std::chrono::seconds now = wait_;
        wait_ = std::min(wait_ * 2, longest);
        return now;
    }

private:
    std::chrono::seconds wait_ = first;
};

// Waits before the next attempt; false when the user quit meanwhile.
bool wait_before_reconnect(std::chrono::seconds wait)
{
    fprintf(stderr, "Connecting again in %lld seconds\n", static_cast<long long>(wait.count()));
    const long long until = steady_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    for (long long left; !interrupted() && (left = until - steady_ms()) > 0;)
        wait_wake(static_cast<int>(std::min<long long>(left, 1000)));
    return !interrupted();
}

} // namespace

int main(int argc, char **argv)
{
    learn_terminal_charset();
    if (init_home_path(argv[0], "helper") != 0) {
        fprintf(stderr, "Invalid installation path\n");
        return 255;
    }
    const char *home = get_home_path();
    check_installation(home);
    install_handlers();
    const settings st = read_options(argc, argv);
    // Ctrl-C at a password question ends the program before it connects.
    if (interrupted())
        return 255;
    reconnect_backoff backoff;
    for (;;) {
        const cycle_end end = connect_cycle(st, home);
        // Keep-alive ends with the user, and with a connect that failed:
        // the next attempt would fail the same way.
        if (!st.keepalive || end.user_quit || end.start_failed)
            break;
        if (!wait_before_reconnect(backoff.next(end.tunnel_ran)))
            break;
    }
    return 255;
}
