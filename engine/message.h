// Units exchanged between a client and its session and tunnel processes:
// a 4-byte big-endian payload length, then an int32 type in host order and
// a NUL-terminated text or an int32.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The largest certificate list the login takes from a gateway: the TLS
// library's own default, set on the login's context so that it holds
// whatever the library's build says.
#define SSLVPN_MAX_CERT_LIST (100 * 1024)
// The longest text a unit carries. A certificate question prints one
// certificate of that list with every byte that cannot be shown escaped
// (four characters at most for one byte), so it always fits whole, with its
// fingerprint; nothing smaller may cut it on its way to the user.
#define SSLVPN_MAX_TEXT (10 * SSLVPN_MAX_CERT_LIST - 1)
// Every receiver in the engine reads into a buffer of this size: the type
// and a text of SSLVPN_MAX_TEXT characters with its NUL.
#define SSLVPN_MSG_BUFSIZE (4 + SSLVPN_MAX_TEXT + 1)

enum sslvpn_command {
    SSLVPN_CMD_CONNECT = 0,
    SSLVPN_CMD_DISCONNECT = 1,
    SSLVPN_CMD_EXIT = 2,
};

enum sslvpn_msg_type {
    SSLVPN_MSG_QUIT = 2,
    SSLVPN_MSG_STATUS = 3,
    SSLVPN_MSG_NOTICE = 4,
    SSLVPN_MSG_BUTTON = 5,
    SSLVPN_MSG_DOWN = 6,
    SSLVPN_MSG_PROMPT = 7,
    SSLVPN_MSG_FLAG = 8,
    SSLVPN_MSG_CONFIG = 9,
};

enum sslvpn_down_code {
    SSLVPN_DOWN_SESSION_KILLED = 1,
    SSLVPN_DOWN_START_FAILED = 2,
    SSLVPN_DOWN_TLS_FAILED = 6,
};

// Writes the length and the payload as one unit; 0, or -1 on failure.
int send_msg(int fd, const void *payload, size_t len);
// Payload length of the next unit that fits the buffer, or -1.
int recv_msg(int fd, void *buf, size_t size);

// Convenience senders built on send_msg. A text longer than SSLVPN_MAX_TEXT
// is cut to it, so that every receiver can take it; NULL sends "".
int send_text_msg(int fd, int type, const char *text);
int send_int_msg(int fd, int type, int32_t value);

void errno_text(char *buf, size_t size);
void replace_char(char *text, char c, char replacement);

#ifdef __cplusplus
}

#include <span>
#include <string>
#include <string_view>

namespace hvc::msg {

// The line break of a question's text (Certificate:, ChangePassword:, a
// token question): clients show every "$" as a line break.
inline constexpr char line_break = '$';

// A question's text made of lines from a gateway: each line as shown_text
// shows it, its own "$" escaped, and the lines joined by "$". Only these
// breaks show as line breaks; nothing in a line can forge another.
std::string dollar_lines(std::span<const std::string> lines);

// One line of gateway text for a question: as shown_text shows it, with its
// "$" escaped.
std::string dollar_line(std::string_view gateway_text);

// The clients answer two of the engine's questions themselves and tell them
// by their first word, exactly as the engine writes it: "Certificate:" and
// "ChangePassword:". Any other question is text to be answered by the user.
enum class question_kind { certificate, change_password, text };
struct question_parts {
    question_kind kind;
    // What follows the first word; the whole question for text.
    std::string_view rest;
};
question_parts kind_of_question(std::string_view question);

// Every question the engine asks with a gateway's words in it (the new-PIN
// and change-password messages, the token questions with their tokeninfo)
// carries this mark, whatever the words: a gateway can draw anything with
// them, the clients' own questions included, and no test of their shapes
// holds against every font. The change-password question keeps its first
// word, by which the clients answer it, before the marked message; only the
// certificate question, about the gateway rather than from it, is unmarked.
inline constexpr std::string_view gateway_mark = "Gateway: ";

// A question of a gateway's words: the mark, then the words as one line
// (dollar_line). It is always a text question, never one the clients answer
// themselves.
std::string gateway_question(std::string_view gateway_text);

// The SHA-256 fingerprint ("AB:CD:...", 32 pairs) that a certificate
// question carries on a line of its own, the last such line: the engine puts
// it after every field the gateway chose. Empty when the question has none.
// An accepted certificate is remembered by this, never by its fields.
std::string certificate_fingerprint(std::string_view question);

} // namespace hvc::msg
#endif
