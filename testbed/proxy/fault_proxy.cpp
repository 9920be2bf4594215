// An HTTP CONNECT proxy that fails on purpose, for fault tests: the chosen
// connections get "200 Connection established" and are then closed at
// once, as a proxy does that gives up right after the tunnel request; all
// others are relayed both ways until either side closes.
//
//   hvc_fault_proxy --listen ADDR:PORT [--skip N] [--fault-count N]
//
// Connections are numbered from 1; numbers skip+1 .. skip+fault-count are
// cut. The chosen port is printed as "port N" on standard output once the
// proxy listens.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct fd_holder {
    int fd = -1;
    explicit fd_holder(int f) : fd(f) {}
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
};

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads the request head (up to the empty line); false on a close, an
// over-long head or 10 s of silence.
bool read_head(int fd, std::string &head)
{
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || head.size() > 16384)
            return false;
        // Byte by byte would be slow; a peek up to the head's end is not
        // needed because a client sends nothing after CONNECT before 200.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        head.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int connect_to(const std::string &target)
{
    auto colon = target.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

void relay(int a, int b)
{
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(p[1 - i].fd, buf, static_cast<size_t>(n)))
                return;
        }
    }
}

void serve(int client_fd, long number, bool cut)
{
    fd_holder client(client_fd);
    std::string head;
    if (!read_head(client.fd, head) || head.compare(0, 8, "CONNECT ") != 0) {
        fprintf(stderr, "fault proxy: connection %ld refused (%zu bytes: %.40s)\n", number, head.size(), head.c_str());
        static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        send_all(client.fd, bad, sizeof bad - 1);
        return;
    }
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    fprintf(stderr, "fault proxy: connection %ld to %s\n", number, target.c_str());
    if (cut) {
        static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        send_all(client.fd, ok, sizeof ok - 1);
        fprintf(stderr, "fault proxy: cut %s after CONNECT\n", target.c_str());
        return;
    }
    fd_holder server(connect_to(target));
    if (server.fd < 0) {
        static const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        send_all(client.fd, bad, sizeof bad - 1);
        return;
    }
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (send_all(client.fd, ok, sizeof ok - 1))
        relay(client.fd, server.fd);
}

} // namespace

int main(int argc, char **argv)
{
    std::string listen_on = "127.0.0.1:0";
    long skip = 0, faults = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--listen")
            listen_on = argv[i + 1];
        else if (opt == "--skip")
            skip = strtol(argv[i + 1], nullptr, 10);
        else if (opt == "--fault-count")
            faults = strtol(argv[i + 1], nullptr, 10);
        else {
            fprintf(stderr, "usage: %s --listen ADDR:PORT [--skip N] [--fault-count N]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    auto colon = listen_on.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(listen_on.c_str() + colon + 1)));
    if (colon == std::string::npos || inet_pton(AF_INET, listen_on.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
        fprintf(stderr, "fault proxy: bad listen address %s\n", listen_on.c_str());
        return 2;
    }
    fd_holder lsn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(lsn.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof addr;
    if (lsn.fd < 0 || bind(lsn.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(lsn.fd, 64) != 0 || getsockname(lsn.fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        fprintf(stderr, "fault proxy: cannot listen on %s: %s\n", listen_on.c_str(), strerror(errno));
        return 1;
    }
    printf("port %d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (long n = 1;; ++n) {
        int c = accept4(lsn.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return 1;
        }
        std::thread(serve, c, n, n > skip && n <= skip + faults).detach();
    }
}
