// Drives one engine session the way the graphical client does, for tests
// that run it inside a network namespace: callbacks for statuses, notices,
// buttons, down codes and the gateway options, and the prompt by polling.
//
//   session_driver HOME HOST PORT USER PASSWORD [PROXY_HOST PROXY_PORT]
//
// Standard output, one event per line: "status:TEXT", "notice:TEXT",
// "button:TEXT", "down:CODE", "config:TEXT", "prompt:TEXT",
// "stats:RECEIVED SENT LINKUP", "ready".
// Standard input, one command per line: "connect", "disconnect",
// "answer TEXT", "stats", "exit" (destroys the session and ends).
#include "message.h"
#include "session.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex out_lock;

void emit(const std::string &line)
{
    std::lock_guard lock(out_lock);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

int on_text(void *tag, const char *text)
{
    emit(std::string(static_cast<const char *>(tag)) + ":" + text);
    return 0;
}

void on_down(void *, int code)
{
    emit("down:" + std::to_string(code));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 8) {
        fprintf(stderr, "usage: %s HOME HOST PORT USER PASSWORD [PROXY_HOST PROXY_PORT]\n", argv[0]);
        return 2;
    }
    const char *error = nullptr;
    const char *proxy = argc == 8 ? argv[6] : nullptr;
    const int proxy_port = argc == 8 ? atoi(argv[7]) : 0;
    sslvpn_session *s = sslvpn_session_create(argv[1], argv[2], atoi(argv[3]), nullptr, argv[4], argv[5], proxy,
                                              proxy_port, nullptr, nullptr, nullptr, nullptr, &error);
    if (!s) {
        emit(std::string("error:") + (error ? error : ""));
        return 1;
    }
    sslvpn_session_set_status_callback(s, on_text, const_cast<char *>("status"));
    sslvpn_session_set_notice_callback(s, on_text, const_cast<char *>("notice"));
    sslvpn_session_set_button_callback(s, on_text, const_cast<char *>("button"));
    sslvpn_session_set_config_callback(s, on_text, const_cast<char *>("config"));
    sslvpn_session_set_vpndown_callback(s, on_down, nullptr);
    emit("ready");

    std::string pending;
    std::vector<char> prompt(SSLVPN_MAX_TEXT + 1);
    for (;;) {
        if (sslvpn_session_get_prompt(s, prompt.data(), prompt.size()) > 0)
            emit(std::string("prompt:") + prompt.data());
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char chunk[1024];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string cmd = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (cmd == "connect") {
                sslvpn_session_connect(s);
            } else if (cmd == "disconnect") {
                sslvpn_session_disconnect(s);
            } else if (cmd.rfind("answer ", 0) == 0) {
                sslvpn_session_answer_prompt(s, cmd.c_str() + 7);
            } else if (cmd == "stats") {
                sslvpn_statistics st{};
                sslvpn_session_get_statistics(s, &st);
                emit("stats:" + std::to_string(st.bytes_received) + " " + std::to_string(st.bytes_sent) + " " +
                     std::to_string(st.link_up));
            } else if (cmd == "exit") {
                sslvpn_session_destroy(s);
                return 0;
            }
        }
    }
    sslvpn_session_destroy(s);
    return 0;
}
