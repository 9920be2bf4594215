// hvc_vpnctrld: a stand-in for the suite's VPN control daemon, for tests.
//
// Listens on the VPN control socket (under HVC_MACOS_ROOT), records every
// message a client sends, and answers from a script:
//
//   hvc_vpnctrld [--script FILE] [--record DIR]
//
// Every received message is written whole to DIR/NNNN.bin (NNNN counts from
// 0000 over all clients). Script lines, run in order on the client's
// connection when a message of the given control type and message type
// arrives ("accept" runs when a client connects):
//
//   on <ctrl>:<type>|accept <action> [args]
//
//   gmsg <type> [name=value | name=i:number]...   tagged message, control type 1
//                                                 (%xx in a value is a byte)
//   event <code> [hexdata]                        IPsec event record (type 6)
//   raw <ctrl> <type> [hexbody]                   any frame, header filled in
//   truncated <ctrl> <type> <hexbody>             header of the whole frame, half
//                                                 the body, then the connection closes
//   shortheader                                   10 bytes of a header, then close
//   split on|off                                  send later frames a few bytes at a time
//   slowread                                      from now on take what the client sends one
//                                                 byte at a time, through a minimal buffer
//   stats <sent> <received>                       counters in the shared status file ("-": empty)
//   sleep <ms>
//   close                                         close this client's connection
//
// The daemon runs until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/gmsg.h"
#include "common/hvc_shm.h"
#include "platform/fs/macos_root.h"
#include "io.h"

namespace {

constexpr uint32_t kMagic = GMSG_MAGIC;
constexpr size_t kHeader = 20;
constexpr int32_t kMaxFrame = 4 * 1024 * 1024;

struct rule {
    std::string trigger; // "accept" or "<ctrl>:<type>"
    std::vector<std::string> words;
};

std::vector<rule> g_rules;
std::string g_record_dir;
std::atomic<int> g_seq {0};

std::vector<std::string> split_words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

void load_script(const char *path)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto words = split_words(line);
        if (words.size() < 3 || words[0] != "on")
            continue;
        g_rules.push_back({words[1], {words.begin() + 2, words.end()}});
    }
}

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string unpercent(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string header(int32_t len, uint32_t ctrl, uint32_t type, uint32_t magic)
{
    uint32_t words[5] = {static_cast<uint32_t>(len), ctrl, type, 0, magic};
    return std::string(reinterpret_cast<const char *>(words), sizeof words);
}

std::string frame(uint32_t ctrl, uint32_t type, const std::string &body)
{
    return header(static_cast<int32_t>(kHeader + body.size()), ctrl, type, ctrl == 1 ? kMagic : 0) + body;
}

struct client {
    int fd;
    bool split = false;
    bool slow = false;
    bool open = true;

    // Exactly n bytes from the client; false when it closes first.
    bool take(char *buf, size_t n)
    {
        if (!slow)
            return readn(fd, buf, n) == 0;
        for (size_t got = 0; got < n;) {
            ssize_t r = ::recv(fd, buf + got, 1, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            got += 1;
        }
        return true;
    }

    void put(const std::string &bytes)
    {
        size_t step = split ? 3 : bytes.size();
        for (size_t off = 0; off < bytes.size() && open; off += step) {
            size_t n = std::min(step, bytes.size() - off);
            if (::send(fd, bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                open = false;
            if (split)
                usleep(2000);
        }
    }
    void close_now()
    {
        if (open)
            ::shutdown(fd, SHUT_RDWR);
        open = false;
    }
};

std::string tagged(const std::vector<std::string> &w)
{
    gmsg_t *m = gmsg_create(1, static_cast<uint32_t>(std::stoul(w[1])));
    for (size_t i = 2; i < w.size(); ++i) {
        auto eq = w[i].find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = w[i].substr(0, eq);
        std::string value = w[i].substr(eq + 1);
        if (value.rfind("i:", 0) == 0)
            gmsg_add_int(m, name.c_str(), std::stoi(value.substr(2)));
        else
            gmsg_add_str(m, name.c_str(), unpercent(value).c_str());
    }
    int size = 0;
    unsigned char *buf = gmsg_gen_buffer(m, &size);
    std::string out(reinterpret_cast<char *>(buf), static_cast<size_t>(size));
    std::free(buf);
    gmsg_release(m);
    return out;
}

void write_counters(const std::string &sent, const std::string &received)
{
    hvc_shm_t *shm = hvcc_get_shm();
    if (shm == nullptr)
        return;
    std::snprintf(shm->vpn_bytes_sent, sizeof shm->vpn_bytes_sent, "%s", sent == "-" ? "" : sent.c_str());
    std::snprintf(shm->vpn_bytes_recv, sizeof shm->vpn_bytes_recv, "%s", received == "-" ? "" : received.c_str());
}

void run_action(client &c, const std::vector<std::string> &w)
{
    const std::string &a = w[0];
    auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
    if (a == "gmsg" && w.size() >= 2) {
        c.put(tagged(w));
    } else if (a == "event" && w.size() >= 2) {
        int32_t code = std::stoi(w[1]);
        std::string body(reinterpret_cast<const char *>(&code), sizeof code);
        c.put(frame(0, 6, body + unhex(arg(2))));
    } else if (a == "raw" && w.size() >= 3) {
        c.put(frame(static_cast<uint32_t>(std::stoul(w[1])), static_cast<uint32_t>(std::stoul(w[2])), unhex(arg(3))));
    } else if (a == "truncated" && w.size() >= 4) {
        std::string whole = frame(static_cast<uint32_t>(std::stoul(w[1])), static_cast<uint32_t>(std::stoul(w[2])),
                                  unhex(w[3]));
        c.put(whole.substr(0, kHeader + (whole.size() - kHeader) / 2));
        c.close_now();
    } else if (a == "shortheader") {
        c.put(header(40, 1, 2, kMagic).substr(0, 10));
        c.close_now();
    } else if (a == "slowread") {
        c.slow = true;
        // The smallest buffer the system allows, so that a sender meets a
        // full socket again and again.
        int small = 1;
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    } else if (a == "split") {
        c.split = arg(1) == "on";
    } else if (a == "stats" && w.size() >= 3) {
        write_counters(w[1], w[2]);
    } else if (a == "sleep" && w.size() >= 2) {
        usleep(static_cast<useconds_t>(std::stoi(w[1])) * 1000);
    } else if (a == "close") {
        c.close_now();
    }
}

void run_rules(client &c, const std::string &trigger)
{
    for (const rule &r : g_rules)
        if (r.trigger == trigger && c.open)
            run_action(c, r.words);
}

void record(const std::string &msg)
{
    if (g_record_dir.empty())
        return;
    char name[32];
    std::snprintf(name, sizeof name, "%04d.bin", g_seq.fetch_add(1));
    std::string tmp = g_record_dir + "/." + name;
    std::string final_path = g_record_dir + "/" + name;
    {
        std::ofstream out(tmp, std::ios::binary);
        out.write(msg.data(), static_cast<std::streamsize>(msg.size()));
    }
    std::rename(tmp.c_str(), final_path.c_str());
}

void serve(int fd)
{
    client c {fd};
    run_rules(c, "accept");
    while (c.open) {
        char hdr[kHeader];
        if (!c.take(hdr, kHeader))
            break;
        int32_t len;
        uint32_t ctrl, type;
        std::memcpy(&len, hdr, 4);
        std::memcpy(&ctrl, hdr + 4, 4);
        std::memcpy(&type, hdr + 8, 4);
        if (len < static_cast<int32_t>(kHeader) || len > kMaxFrame)
            break;
        std::string msg(hdr, kHeader);
        msg.resize(static_cast<size_t>(len));
        if (!c.take(msg.data() + kHeader, msg.size() - kHeader))
            break;
        record(msg);
        run_rules(c, std::to_string(ctrl) + ":" + std::to_string(type));
    }
    ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--script") == 0)
            load_script(argv[i + 1]);
        else if (std::strcmp(argv[i], "--record") == 0)
            g_record_dir = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    std::string path = macos_path("/var/run/hvcvpnctrl.sock");
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (lfd < 0 || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "hvc_vpnctrld: cannot make socket\n");
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
        std::fprintf(stderr, "hvc_vpnctrld: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        std::thread(serve, fd).detach();
    }
}
