// The login child: logs the user in to the gateway's web portal, answers the
// gateway's follow-up pages through questions to the session process, prints
// the success line, and then holds the gateway session as the session timer
// until it is interrupted, when it logs out.
//
// Standard input carries the credential lines and the answers, standard output
// the result lines: "0|..." success, "1|..." failure, "2|..." question.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// argc must be 6; argv: program text (unused), home directory, gateway host,
// gateway port, proxy host (empty: none), proxy port, realm (may be empty).
// Returns 0 after the logout that ends the session timer; after a failure line
// it does not return (it waits for signals).
int get_zantisslvpn_info(int argc, char *argv[]);

// The next whole line of standard input without its line feed, as a new text the
// caller frees; null at the end of the input.
char *read_stdin_line(void);

void *sleep_watch_thread(void *unused);
void login_block_signals(void);
void wait_signal_timeout(int seconds);
void login_interrupt_handler(int sig);
void login_alarm_handler(int sig);
void login_pipe_handler(int sig);

// When set (>= 0) before get_zantisslvpn_info, the login writes the SHA-256
// fingerprint of the gateway certificate it accepted (64 hex digits and a line
// feed) to this descriptor just before the success line, and closes it. The
// session process hands it to the tunnel connection, which can pin it.
void login_set_fingerprint_fd(int fd);

#ifdef __cplusplus
}

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hvc::login {

// The next whole line of standard input without its line feed; nullopt at the end.
std::optional<std::string> read_line();
// Writes one result line and its line feed to standard output and flushes it.
void print_line(std::string_view line);
// Prints "1|" and the text, then waits for signals until the process is ended.
[[noreturn]] void fail(std::string_view text);

// The failure line of a page, proxy or NTLM answer longer than its bound; like
// a gateway that does not answer in time, it ends the login as a set-up
// time-out.
inline constexpr std::string_view answer_too_large = "The gateway's answer was too large.";

// Seconds of wall-clock jump between two checks that mean the machine slept.
inline constexpr time_t clock_jump_limit = 120;

// The clock watch: reads the time through `now`, then after every `pause` reads
// it again. Returns true once the time has moved more than clock_jump_limit
// seconds forward between two reads, false when `pause` returns false. A failed
// read (nullopt) is logged and skipped.
bool watch_clock(const std::function<std::optional<time_t>()> &now, const std::function<bool()> &pause);

} // namespace hvc::login
#endif
