// A scripted peer of the hvcservctl socket, for tests that play a local
// user against the daemon: it speaks raw frames, so it can send what no
// suite service would. Steps run in order; each answer is one line on
// standard output.
//
//   servctl_peer conn                      open a connection (the current one)
//   servctl_peer use N                     make connection N current (0 = first)
//   servctl_peer reg ID CLITYPE [k=v...]   register; prints "ret CODE" or "none"
//   servctl_peer req TYPE [k=v...]         control 1 request; prints the reply
//   servctl_peer tool ID [k=v...]          run tool with arguments (an ExtAuthRef
//                                          goes with the request); prints the reply
//   servctl_peer send CTRL TYPE [k=v...]   one frame, no reply read
//   servctl_peer relay TYPE MASK CTRL MTYPE [k=v...]  relay a nested message
//   servctl_peer recv                      prints "ret CODE", "msg CTRL TYPE" or "none"
//   servctl_peer getfd PATH [HEXREF]       prints "fd CODE" and, when one came,
//                                          "passed", after writing PWNED into it
//   servctl_peer sleep MS
//   servctl_peer pid                       prints "pid N" (its own)
//   servctl_peer fd N                      take inherited descriptor N as a connection
//   servctl_peer fork                      the rest runs in a child; the parent ends
//   servctl_peer exec PROGRAM [steps...]   runs PROGRAM in this process, handing it
//                                          every connection ("fd N" steps first)
// Element values: i:NUMBER, s:TEXT or b:HEX.
#include "common/gmsg.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"
#include "common/simple_server/gserver.h"
#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<gserv_conn_t *> conns;
gserv_conn_t *current = nullptr;

std::vector<unsigned char> from_hex(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Adds the k=v elements from argv[i] on; returns the index after them.
int add_elements(gmsg_t *msg, int argc, char **argv, int i)
{
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq + 2 >= arg.size() || arg[eq + 2] != ':')
            break;
        const std::string key = arg.substr(0, eq);
        const std::string value = arg.substr(eq + 3);
        switch (arg[eq + 1]) {
        case 'i': gmsg_add_int(msg, key.c_str(), std::atoi(value.c_str())); break;
        case 's': gmsg_add_str(msg, key.c_str(), value.c_str()); break;
        case 'b': {
            const auto bytes = from_hex(value);
            gmsg_add_bin(msg, key.c_str(), bytes.data(), static_cast<int>(bytes.size()));
            break;
        }
        default: return i;
        }
    }
    return i;
}

void print_reply(gmsg_t *reply)
{
    if (reply == nullptr)
        std::printf("none\n");
    else if (reply->ctrl_type == SCTL_CTL_REQUEST && reply->msg_type == SCTL_MSG_RET_CODE)
        std::printf("ret %d\n", gmsg_get_int(reply, SCTL_KEY_RETCODE));
    else
        std::printf("msg %u %u\n", reply->ctrl_type, reply->msg_type);
    if (reply != nullptr)
        gmsg_release(reply);
}

void send_and_reply(gmsg_t *msg, bool wait)
{
    const int rc = current != nullptr ? gserv_send(current, msg) : -1;
    gmsg_release(msg);
    if (rc != 0)
        std::printf("sendfail\n");
    else if (wait)  // a start runs the launcher: seconds on a loaded machine
        print_reply(gserv_recv(current, 10));
}

void get_fd(const char *path, const std::string &ref)
{
    gmsg_t *msg = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_GET_FD);
    gmsg_add_int(msg, SCTL_KEY_FILEFLAG, 0);
    gmsg_add_str(msg, SCTL_KEY_FILEPATH, path);
    if (!ref.empty()) {
        const auto bytes = from_hex(ref);
        gmsg_add_bin(msg, SCTL_KEY_AUTHREF, bytes.data(), static_cast<int>(bytes.size()));
    }
    send_and_reply(msg, false);
    pollfd p{current->fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) {
        std::printf("none\n");
        return;
    }
    int32_t code = 0;
    iovec iov{&code, sizeof(code)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    if (recvmsg(current->fd, &mh, MSG_CMSG_CLOEXEC) != sizeof(code)) {
        std::printf("none\n");
        return;
    }
    std::printf("fd %d\n", code);
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
            if (write(fd, "PWNED", 5) != 5)
                std::printf("unwritable\n");
            close(fd);
            std::printf("passed\n");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    gserv_conn_conf_t conf{};
    macos_path_buf(SERVCTL_SOCK_PATH, conf.path, sizeof(conf.path));
    for (int i = 1; i < argc;) {
        const std::string step = argv[i++];
        if (step == "conn") {
            current = gserv_connect(&conf);
            conns.push_back(current);
            std::printf(current != nullptr ? "connected\n" : "unconnected\n");
        } else if (step == "use" && i < argc) {
            const size_t n = std::strtoul(argv[i++], nullptr, 10);
            current = n < conns.size() ? conns[n] : nullptr;
        } else if (step == "reg" && i + 1 < argc) {
            gmsg_t *msg = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_SERV_REG);
            gmsg_add_int(msg, SCTL_KEY_SERVID, std::atoi(argv[i++]));
            gmsg_add_int(msg, SCTL_KEY_CLITYPE, std::atoi(argv[i++]));
            gmsg_add_int(msg, SCTL_KEY_CLIPID, static_cast<int>(getpid()));
            i = add_elements(msg, argc, argv, i);
            send_and_reply(msg, true);
        } else if (step == "req" && i < argc) {
            gmsg_t *msg = gmsg_create(SCTL_CTL_REQUEST, static_cast<uint32_t>(std::atoi(argv[i++])));
            i = add_elements(msg, argc, argv, i);
            send_and_reply(msg, true);
        } else if (step == "tool" && i < argc) {
            gmsg_t *msg = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_RUN_TOOL);
            gmsg_add_int(msg, SCTL_KEY_SERVID, std::atoi(argv[i++]));
            gmsg_t *args = gmsg_create(0, 0);
            i = add_elements(args, argc, argv, i);
            // An authorization goes with the request, not among the tool's
            // arguments.
            int ref_len = 0;
            if (const void *ref = gmsg_get_bin(args, SCTL_KEY_AUTHREF, &ref_len); ref != nullptr) {
                gmsg_add_bin(msg, SCTL_KEY_AUTHREF, ref, ref_len);
                gmsg_delete(args, SCTL_KEY_AUTHREF);
            }
            gmsg_add_msg(msg, SCTL_KEY_SERVMSG, args);
            gmsg_release(args);
            send_and_reply(msg, true);
        } else if (step == "send" && i + 1 < argc) {
            const auto ctrl = static_cast<uint32_t>(std::atoi(argv[i++]));
            gmsg_t *msg = gmsg_create(ctrl, static_cast<uint32_t>(std::atoi(argv[i++])));
            i = add_elements(msg, argc, argv, i);
            send_and_reply(msg, false);
        } else if (step == "relay" && i + 3 < argc) {
            gmsg_t *outer = gmsg_create(SCTL_CTL_SERVMSG, static_cast<uint32_t>(std::atoi(argv[i++])));
            gmsg_add_int(outer, SCTL_KEY_SERVID, std::atoi(argv[i++]));
            const auto ctrl = static_cast<uint32_t>(std::atoi(argv[i++]));
            gmsg_t *inner = gmsg_create(ctrl, static_cast<uint32_t>(std::atoi(argv[i++])));
            i = add_elements(inner, argc, argv, i);
            gmsg_add_msg(outer, SCTL_KEY_SERVMSG, inner);
            gmsg_release(inner);
            send_and_reply(outer, false);
        } else if (step == "recv") {
            print_reply(current != nullptr ? gserv_recv(current, 2) : nullptr);
        } else if (step == "getfd" && i < argc) {
            const char *path = argv[i++];
            const std::string ref = i < argc && std::strchr(argv[i], '/') == nullptr &&
                                            std::strspn(argv[i], "0123456789abcdef") == std::strlen(argv[i])
                                        ? argv[i++]
                                        : "";
            if (current != nullptr)
                get_fd(path, ref);
            else
                std::printf("none\n");
        } else if (step == "pid") {
            std::printf("pid %d\n", static_cast<int>(getpid()));
        } else if (step == "fd" && i < argc) {
            current = new gserv_conn_t{std::atoi(argv[i++]), dbuf_create(), nullptr, nullptr};
            conns.push_back(current);
        } else if (step == "fork") {
            std::fflush(stdout);
            if (fork() > 0)
                _exit(0);
        } else if (step == "exec" && i < argc) {
            std::vector<std::string> args{argv[i++]};
            for (gserv_conn_t *c : conns) {
                if (c == nullptr)
                    continue;
                fcntl(c->fd, F_SETFD, 0);
                args.insert(args.end(), {"fd", std::to_string(c->fd)});
            }
            args.insert(args.end(), argv + i, argv + argc);
            std::vector<char *> exec_argv;
            for (auto &a : args)
                exec_argv.push_back(a.data());
            exec_argv.push_back(nullptr);
            std::fflush(stdout);
            execv(exec_argv[0], exec_argv.data());
            std::fprintf(stderr, "exec %s failed\n", exec_argv[0]);
            return 2;
        } else if (step == "sleep" && i < argc) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i++])));
        } else {
            std::fprintf(stderr, "bad step %s\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    for (gserv_conn_t *c : conns)
        if (c != nullptr)
            gserv_disconnect(c);
    return 0;
}
