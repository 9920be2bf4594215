#include "common/serv_api/config_import.h"

#include "common/owned_child.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"
#include "platform/fs/macos_root.h"

#include "io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kStartError = "Error starting import/export tool.";
constexpr int kStartFailStatus = 251;
constexpr int kSteps = 5;
constexpr size_t kChunk = 511;
// After the dialogue, how long the tool may go on before it is killed with
// its process group: a tool that never ends (a file that never gives its
// content) must not keep a thread, a terminal and a process for ever.
constexpr int kFinishLimitSeconds = 60;

struct Outcome {
    int code = 0;
    const char* text = nullptr;  // null: not decided yet
};

void set_result(char* result, const char* text)
{
    if (result)
        std::snprintf(result, XMLCONF_RESULT_SIZE, "%s", text);
}

// Answers the tool's password prompt.
void send_password(int master, const char* password)
{
    const std::string line = std::string(password) + "\n";
    writen(master, line.data(), line.size());
}

// The tool on a new pseudo-terminal; pid, or -1. A mode the tool does not
// know (mode_ok false) starts nothing: the child reports the start failure
// on the terminal as a failed exec would.
pid_t start_tool(const std::vector<std::string>& args, bool mode_ok, int* master, hvc::unique_fd* pidfd)
{
    std::string tool = macos_path(XMLCONF_TOOL_PATH);
    std::vector<char*> argv;
    argv.push_back(tool.data());
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (mode_ok)
            execv(tool.c_str(), argv.data());
        ssize_t ignored = write(STDERR_FILENO, kStartError, std::strlen(kStartError));
        (void)ignored;
        _exit(kStartFailStatus);
    }
    if (pid > 0) {
        // Taken before anyone could reap it: no handler of ours reaps a
        // child it was not given.
        *pidfd = hvc::pidfd_of_child(pid);
        if (!*pidfd) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            close(*master);
            return -1;
        }
    }
    return pid;
}

// Reads the tool's output until it closes the terminal or the deadline
// passes, so that a tool with more to say never blocks on a full terminal
// while it is waited for.
void drain(int master, std::chrono::steady_clock::time_point deadline)
{
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{master, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

void finish(const hvc::unique_fd& pidfd, pid_t pid, int master, bool decided)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFinishLimitSeconds);
    // A decided tool may still wait for an answer it will not get: hanging
    // up its terminal ends it.
    if (!decided)
        drain(master, deadline);
    close(master);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    // The tool leads a session of its own on its terminal: its group goes.
    servctl::wait_limited(pidfd, pid, std::max<int>(1, static_cast<int>(left.count())));
}

// One step's chunk of output, or empty with *ended set when the dialogue
// is over (end of output); empty and not ended when nothing came in time.
std::string next_chunk(int master, int wait_ms, bool* ended)
{
    pollfd p{master, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, wait_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return {};
    char buf[kChunk];
    ssize_t n;
    do
        n = read(master, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        *ended = true;
        return {};
    }
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

xmlconf_chunk xmlconf_classify(std::string_view chunk)
{
    if (chunk == "password: ")
        return xmlconf_chunk::password_prompt;
    if (chunk.find("Error importing") != std::string_view::npos)
        return xmlconf_chunk::import_error;
    if (chunk.find("File does not exist") != std::string_view::npos)
        return xmlconf_chunk::file_missing;
    if (chunk.find(kStartError) != std::string_view::npos)
        return xmlconf_chunk::start_error;
    return xmlconf_chunk::other;
}

extern "C" {

int xmlconf_import_to(const char* extra, const char* file, const char* sections, const char* password,
                      char* result, int mode, int network)
{
    if (!file || !*file) {
        set_result(result, "No filename provided");
        return -1;
    }
    std::vector<std::string> args = {"-o", "import", "-m", sections ? sections : "all", "-f", file, "-s",
                                     network ? "network" : "file"};
    if (mode == XMLCONF_MODE_REPLACE)
        args.emplace_back("-r");
    args.emplace_back(extra ? "-D" : "");
    args.emplace_back(extra ? extra : "");

    int master = -1;
    hvc::unique_fd pidfd;
    pid_t pid = start_tool(args, mode == XMLCONF_MODE_MERGE || mode == XMLCONF_MODE_REPLACE, &master, &pidfd);
    if (pid < 0) {
        set_result(result, "Error starting import/export tool.");
        return -5;
    }

    Outcome out;
    bool password_sent = false, ended = false;
    for (int step = 0; step < kSteps && !out.text && !ended; ++step) {
        std::string chunk = next_chunk(master, 2000, &ended);
        if (chunk.empty())
            continue;
        switch (xmlconf_classify(chunk)) {
        case xmlconf_chunk::password_prompt:
            if (!password) {
                out = {-2, "Configuration file requires a password."};
            } else {
                send_password(master, password);
                password_sent = true;
            }
            break;
        case xmlconf_chunk::import_error:
            out = password_sent ? Outcome{-3, "Incorrect password for configuration file."}
                                : Outcome{-4, "Error importing configuration file."};
            break;
        case xmlconf_chunk::file_missing:
            out = {-1, "Error opening configuration file, file may not exist."};
            break;
        case xmlconf_chunk::start_error:
            out = {-5, "Error starting import/export tool, binary may not exist."};
            break;
        case xmlconf_chunk::other:
            break;
        }
    }
    finish(pidfd, pid, master, out.text != nullptr);
    if (!out.text)
        out = {0, "Import complete."};
    set_result(result, out.text);
    return out.code;
}

int xmlconf_import(const char* file, const char* sections, const char* password, char* result, int mode,
                   int network)
{
    return xmlconf_import_to(nullptr, file, sections, password, result, mode, network);
}

int xmlconf_export(const char* file, const char* sections, const char* password, char* result)
{
    if (!file || !*file) {
        set_result(result, "No filename provided.");
        return -1;
    }
    std::vector<std::string> args = {"-o", "export", "-m", sections ? sections : "all", "-f", file};
    if (password)
        args.emplace_back("-p");

    int master = -1;
    hvc::unique_fd pidfd;
    pid_t pid = start_tool(args, true, &master, &pidfd);
    if (pid < 0) {
        set_result(result, "Error starting import/export tool.");
        return -5;
    }

    Outcome out;
    bool ended = false;
    for (int step = 0; step < kSteps && !out.text && !ended; ++step) {
        std::string chunk = next_chunk(master, 1000, &ended);
        if (chunk.empty())
            continue;
        switch (xmlconf_classify(chunk)) {
        case xmlconf_chunk::password_prompt:
            if (!password)
                out = {-2, "Password was not provided."};
            else
                send_password(master, password);
            break;
        case xmlconf_chunk::start_error:
            out = {-5, "Error starting import/export tool, binary may not exist."};
            break;
        default:
            break;
        }
    }
    finish(pidfd, pid, master, out.text != nullptr);
    if (!out.text)
        out = {0, "Export complete."};
    set_result(result, out.text);
    return out.code;
}

}  // extern "C"
