// Stand-in for the AV kernel extension's control "com.quorvane.kext.avkern2":
// serves its socket options over the kernel-control layer.
//
//   set 2          bypass scanning for the connecting process: it joins the
//                  trusted list with remove-on-disconnect set, and leaves it
//                  when its connection closes
//   set 8 <pid>    trust the process
//   set 9 <pid>    stop trusting it (ENOENT when it is not trusted)
//   get 10         the trusted list: {pid, unit, remove-on-disconnect} x <= 128
//
// Usage: avkernd (HVC_MACOS_ROOT as for the code under test). Prints
// "ready" once it listens; ends on SIGTERM or when its standard input closes.
#include "platform/kernctl/kernctl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kControl = "com.quorvane.kext.avkern2";
constexpr size_t kMaxEntries = 128;

// Twelve bytes with no padding, as the static_assert requires; get 10 sends these entries byte for
// byte.
struct Entry {
    uint32_t pid;
    uint32_t unit;
    int32_t rm_ondisconnect;
};
static_assert(sizeof(Entry) == 12);

// unit comes from a counter that increases for each accepted connection; pid comes from
// SO_PEERCRED.
struct Client {
    int fd;
    uint32_t unit;
    pid_t pid;
};

// Shared by all clients. The same pid may appear more than once.
std::vector<Entry> g_trusted;
volatile sig_atomic_t g_stop = 0;

// Only sets the flag. sigaction is installed without SA_RESTART, so poll fails with EINTR and the
// loop re-checks g_stop at once.
void on_term(int)
{
    g_stop = 1;
}

void handle(Client& c, const kernctl_request_t& req, const char* value)
{
    // The value must be exactly four bytes. A set 8 or set 9 of any other length falls through to
    // the final EINVAL branch.
    auto pid_value = [&](uint32_t* pid) {
        if (req.len != sizeof(int32_t))
            return false;
        std::memcpy(pid, value, sizeof *pid);
        return true;
    };
    uint32_t pid = 0;
    if (req.op == KERNCTL_OP_SET && req.opt == 2) {
        if (g_trusted.size() >= kMaxEntries) {
            kernctl_send_reply(c.fd, -1, ENOSPC, nullptr, 0);
            return;
        }
        g_trusted.push_back({static_cast<uint32_t>(c.pid), c.unit, 1});
        kernctl_send_reply(c.fd, 0, 0, nullptr, 0);
    } else if (req.op == KERNCTL_OP_SET && req.opt == 8 && pid_value(&pid)) {
        if (g_trusted.size() >= kMaxEntries) {
            kernctl_send_reply(c.fd, -1, ENOSPC, nullptr, 0);
            return;
        }
        g_trusted.push_back({pid, c.unit, 0});
        kernctl_send_reply(c.fd, 0, 0, nullptr, 0);
    } else if (req.op == KERNCTL_OP_SET && req.opt == 9 && pid_value(&pid)) {
        // Removes only the first matching entry; any duplicates for the same pid stay.
        auto it = std::find_if(g_trusted.begin(), g_trusted.end(), [&](const Entry& e) { return e.pid == pid; });
        if (it == g_trusted.end()) {
            kernctl_send_reply(c.fd, -1, ENOENT, nullptr, 0);
            return;
        }
        g_trusted.erase(it);
        kernctl_send_reply(c.fd, 0, 0, nullptr, 0);
    } else if (req.op == KERNCTL_OP_GET && req.opt == 10) {
        // Replies with as many whole entries as fit in the caller's length. For example, len 30
        // with 5 entries sends 2 entries (24 bytes); len 0 sends an empty reply.
        size_t n = std::min<size_t>(g_trusted.size(), req.len / sizeof(Entry));
        kernctl_send_reply(c.fd, 0, 0, g_trusted.data(), static_cast<uint32_t>(n * sizeof(Entry)));
    } else {
        kernctl_send_reply(c.fd, -1, EINVAL, nullptr, 0);
    }
}

// Removes only this unit's remove-on-disconnect entries, so set 8 entries outlive the connection.
// fd is set to -1 so main erases the client after its loop.
void drop(Client& c)
{
    std::erase_if(g_trusted, [&](const Entry& e) { return e.rm_ondisconnect && e.unit == c.unit; });
    close(c.fd);
    c.fd = -1;
}

}  // namespace

int main()
{
    // With SIGPIPE ignored, a reply to a client that has gone fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    int lfd = kernctl_listen(kControl);
    if (lfd < 0) {
        perror("avkernd: listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<Client> clients;
    uint32_t next_unit = 1;
    std::vector<char> value(KERNCTL_MAX_VALUE);
    while (!g_stop) {
        // Index 0 is the listener, 1 is stdin, and i+2 is clients[i]. The list is rebuilt each
        // pass, which is why clients are erased only after the loop, keeping the indices aligned.
        std::vector<pollfd> fds{{lfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        for (auto& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // End-of-file or an error on stdin stops the loop; any other input is consumed one byte at
        // a time.
        if (fds[1].revents) {
            char b;
            if (read(STDIN_FILENO, &b, 1) <= 0)
                break;
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!fds[i + 2].revents)
                continue;
            kernctl_request_t req;
            if (kernctl_read_request(clients[i].fd, &req, value.data()) != 0)
                drop(clients[i]);
            else
                handle(clients[i], req, value.data());
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        // Clients accepted here join the poll set on the next pass.
        if (fds[0].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ucred cred {};
                socklen_t len = sizeof cred;
                // If getsockopt fails, cred stays zeroed and the client is recorded with pid 0.
                getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
                clients.push_back({fd, next_unit++, cred.pid});
            }
        }
    }
    for (auto& c : clients)
        close(c.fd);
    // Removes the socket path so a later kernctl_listen of the same control can bind again.
    unlink(kernctl_path(kControl).c_str());
    close(lfd);
    return 0;
}
