// hvcservctl: start-up, the poll loop over the message server, the session
// records of connected services and the orderly end.
#include "hvcservctl/servctl_daemon.h"

#include "common/db/alertdb.h"
#include "common/dbuf/locks.h"
#include "common/dbuf/psutils.h"
#include "common/hvc_shm.h"
#include "common/hvc_sys_config.h"
#include "common/log.h"
#include "common/owned_child.h"
#include "common/serv_api/antivirus/av_kext.h"
#include "common/serv_api/serv_ctl/predefine_services.h"
#include "engine/unique_fd.h"
#include "platform/fs/macos_root.h"
#include "platform/fs/root_path.h"
#include "platform/launchd/launchd.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void sig_term(int)
{
    should_stop = 1;
}

// Only the children started to be left alone: a child some thread waits
// for is that thread's to reap, and its pid stays its own until then.
void sig_child(int)
{
    hvc::reap_unwaited();
}

// The folder the stores root reads lie in, and the one above it: made
// root's and writable by nobody else, since root takes no store file from
// a folder that others can change. Each is walked to without following a
// user's link, and changed through its own descriptor.
void secure_conf_folders()
{
    const std::string conf = macos_path(HVC_CONF_FOLDER);
    for (const std::string &folder : {conf.substr(0, conf.rfind('/')), conf}) {
        char name[256];
        hvc::unique_fd parent(hvc_walk_open_parent(folder.c_str(), name, sizeof name));
        if (!parent) {
            SLOG(HVCC_LOG_ERROR, "%s cannot be reached: %s", folder.c_str(), std::strerror(errno));
            return;
        }
        if (mkdirat(parent.get(), name, 0755) != 0 && errno != EEXIST) {
            SLOG(HVCC_LOG_ERROR, "%s cannot be made: %s", folder.c_str(), std::strerror(errno));
            return;
        }
        hvc::unique_fd dir(openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir || fstat(dir.get(), &st) != 0 || ((st.st_uid != 0 || st.st_gid != 0) && fchown(dir.get(), 0, 0) != 0) ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && fchmod(dir.get(), st.st_mode & 07755) != 0)) {
            SLOG(HVCC_LOG_ERROR, "%s cannot be made root's only: %s", folder.c_str(), std::strerror(errno));
            return;
        }
    }
}

int read_log_level()
{
    hvcsysconf_t *conf = hvcsysconf_create();
    if (conf == nullptr)
        return 2;
    hvcsysconf_load_from_file(conf, hvcsysconf_get_default_conf_file_name());
    const int level = conf->loglevel;
    hvcsysconf_destroy(conf);
    return level;
}

int getsock_from_launchd()
{
    launchd_reply_t *reply = launchd_checkin();
    if (reply == nullptr) {
        SLOG(HVCC_LOG_ERROR, "launch_msg(\"CheckIn\") IPC failure: %s", std::strerror(errno));
        return -1;
    }
    int rc = -1;
    const int *fds = nullptr;
    if (const int err = launchd_reply_error(reply); err != 0) {
        errno = err;
        SLOG(HVCC_LOG_ERROR, "Check-in failed");
        rc = -2;
    } else if (launchd_reply_label(reply) == nullptr) {
        SLOG(HVCC_LOG_ERROR, "No label found");
        rc = -3;
    } else if (launchd_reply_socket_groups(reply) < 0) {
        SLOG(HVCC_LOG_ERROR, "No sockets found to answer requests on!");
        rc = -5;
    } else {
        if (launchd_reply_socket_groups(reply) > 1)
            SLOG(HVCC_LOG_WARN, "Some sockets will be ignored!");
        if (launchd_reply_sockets(reply, "Listeners", &fds) < 1) {
            SLOG(HVCC_LOG_ERROR, "No known sockets found to answer requests on!");
            rc = -6;
        } else {
            rc = fds[0];
        }
    }
    launchd_reply_free(reply);
    return rc;
}

void install_signals()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = sig_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = sig_child;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

// While accept fails for want of descriptors or memory the listening socket
// stays readable; it leaves the poll set for this long instead of spinning.
constexpr int accept_pause_ms = 1000;

bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void run_loop(gserv_t *server)
{
    // SIGTERM and SIGINT are let in only while poll waits, so a stop asked
    // for just before the wait is not slept through.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    std::vector<pollfd> set;
    int64_t paused_until = 0;
    for (;;) {
        set.clear();
        const bool paused = paused_until > now_ms();
        if (!paused)
            set.push_back({server->fd, POLLIN, 0});
        for (int i = 0; i < gserv_session_count(server); ++i) {
            const gserv_sess_t *sess = gserv_session_at(server, i);
            const short events = static_cast<short>((gserv_session_wants_read(sess) ? POLLIN : 0) |
                                                    (gserv_session_wants_write(sess) ? POLLOUT : 0));
            if (sess->fd >= 0 && events != 0)
                set.push_back({sess->fd, events, 0});
        }
        const size_t peers = set.size();
        // Sessions left unread until the closer has room: its room wakes
        // the loop, never their readable sockets.
        if (const int room = gserv_room_fd(server); room >= 0)
            set.push_back({room, POLLIN, 0});
        // The children of requests: watched here, never waited for.
        servctl_job_fds(set);
        if (servctl_db_fd() >= 0)
            set.push_back({servctl_db_fd(), POLLIN, 0});
        int64_t wait = servctl_job_wait_ms();
        if (paused)
            wait = std::max<int64_t>(0, wait < 0 ? paused_until - now_ms() : std::min<int64_t>(wait, paused_until - now_ms()));
        timespec pause{};
        if (wait >= 0) {
            pause.tv_sec = wait / 1000;
            pause.tv_nsec = (wait % 1000) * 1000000;
        }
        const int rc = ppoll(set.data(), set.size(), wait >= 0 ? &pause : nullptr, &waiting);
        if (should_stop) {
            SLOG(HVCC_LOG_INFO, "received sigterm signal , so quit");
            break;
        }
        servctl_jobs_check(server);
        servctl_db_check(server);
        if (rc == 0 && wait >= 0)
            continue;
        // A child's end interrupts the wait: a user's requests end children
        // at will, so that is no line of the log.
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0) {
            SLOG(HVCC_LOG_ERROR, "poll returned error: %s\n", std::strerror(errno));
            continue;
        }
        set.resize(peers);
        for (const pollfd &p : set) {
            // A peer's hang-up is that peer's line: taken before the session
            // may go with the event.
            uint32_t peer = 0;
            for (int i = 0; p.fd != server->fd && i < gserv_session_count(server); ++i)
                if (const gserv_sess_t *s = gserv_session_at(server, i); s->fd == p.fd)
                    peer = s->peer_uid;
            if (p.revents & POLLOUT)
                gserv_handle_writable(server, p.fd);
            if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
                const int handled = gserv_handle_event(server, p.fd);
                if (p.fd == server->fd && handled == -2 && out_of_resources(errno)) {
                    SLOG(HVCC_LOG_WARN, "accept failed: %s, no new connections for %d ms", std::strerror(errno),
                         accept_pause_ms);
                    paused_until = now_ms() + accept_pause_ms;
                }
            }
            if (p.revents & ~(POLLIN | POLLERR | POLLOUT))
                PLOG(peer, HVCC_LOG_WARN, "unhandled events received: %x", static_cast<unsigned>(p.revents));
        }
        if (gserv_session_count(server) == 0 && servctl_root_service_has_left()) {
            SLOG(HVCC_LOG_INFO, "all services left , so quit");
            should_stop = 1;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &waiting, nullptr);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() == 0)
        secure_conf_folders();
    int level = read_log_level();
    bool foreground = false;
    static const option longopts[] = {
        {"version", no_argument, nullptr, 'v'},
        {"loglevel", required_argument, nullptr, 'l'},
        {"foreground", no_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "vl:f", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'v':
            std::printf("Halvicorder Service Controller  %s\n", SERVCTL_VERSION);
            return 0;
        case 'l': level = std::atoi(optarg); break;
        case 'f': foreground = true; break;
        default:
            std::fprintf(stderr, "unknown parameter\n");
            return 1;
        }
    }
    hvcc_set_root_log_file(SERVCTL_LOG_FILE);
    hvcc_set_log_level(level);
    if (foreground)
        hvcc_set_log_to_console(1);

    ipclock_t *lock = ipclock_create(SERVCTL_PROGRAM, IPCLOCK_VAR_RUN);
    if (lock == nullptr) {
        SLOG(HVCC_LOG_ERROR, "failed to attain lock");
        return 1;
    }
    if (ipclock_lock(lock, 0) != 0) {
        SLOG(HVCC_LOG_ERROR, "There is an servctl instance running");
        ipclock_destroy(lock);
        return 2;
    }
    hvcshm_reset_running_serv_pids();
    SLOG(HVCC_LOG_INFO, "Service controller started");
    const std::string start_line = "Service controller started (pid " + std::to_string(getpid()) + ")";
    hvcc_set_log_start_line(SERVCTL_LOG_TAG, start_line.c_str());
    install_signals();

    const std::string pid_file = macos_path(SERVCTL_PID_FILE);
    int status = 0;
    hvcservs = parray_create(0);
    if (hvcservs == nullptr) {
        ipclock_unlock(lock);
        ipclock_destroy(lock);
        return 1;
    }
    ps_write_pid_to_file(pid_file.c_str());

    // On the database thread, like all work on alert.db: a user holding
    // its lock must not keep the daemon from serving.
    servctl_db_work(nullptr, nullptr, 0, "alert database upkeep", [] {
        if (hvcalertdb_open() == 0) {
            hvcalertdb_init();
            hvcalertdb_delete_alert_xdays_agao();
            hvcalertdb_force_close();
        }
        return 0;
    });

    gserv_conf_t conf{};
    conf.kind = GSERV_KIND_UNIX;
    macos_path_buf(SERVCTL_SOCK_PATH, conf.path, sizeof(conf.path));
    conf.mode = 0666;
    conf.connected = client_did_connected;
    conf.disconnected = client_did_disconnected;
    conf.got_packet = client_did_got_packet;
    bool ready = true;
    if (!foreground) {
        conf.flags |= GSERV_FLAG_GIVEN_FD;
        conf.fd = getsock_from_launchd();
        if (conf.fd < 0) {
            force_hvc_servs_quit();
            status = 2;
            ready = false;
        } else {
            timeval tv{2, 0};
            setsockopt(conf.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            // No program the daemon starts may inherit the socket.
            fcntl(conf.fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (ready) {
        gserv_t *server = gserv_create(&conf);
        if (server == nullptr) {
            SLOG(HVCC_LOG_ERROR, "failed to create service controller server\n");
            force_hvc_servs_quit();
            status = 3;
        } else {
            run_loop(server);
            force_hvc_servs_quit();
            gserv_destroy(server);
            status = 0;
        }
    }
    servctl_db_stop();
    parray_destroy_free(hvcservs);
    hvcservs = nullptr;
    unlink(pid_file.c_str());
    ipclock_unlock(lock);
    ipclock_destroy(lock);
    SLOG(HVCC_LOG_INFO, "Service controller quit with return value %d", status);
    return status;
}
