#include "common/serv_api/serv_ctl/hvcservctl_api.h"

#include "common/common.h"
#include "common/customized_conf.h"
#include "common/hvc_shm.h"
#include "common/log.h"
#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/kavo/kavo_conf.h"
#include "common/serv_api/serv_ctl/predefine_services.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"
#include "common/serv_api/vulscan/vulscan_conf.h"
#include "common/serv_api/webfilter/wfconf.h"
#include "platform/authz/authz.h"
#include "platform/fs/macos_root.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#define SCTL_LOG(level, ...) HVCC_LOG("SCTL", level, __VA_ARGS__)

// One connection to the daemon, held by the handle and by every thread that
// uses it: a reconnection shuts it down (its readers wake and see its end)
// and lets go of it, and it is closed when the last of them lets go, so no
// thread reads freed memory or a socket number given to a new connection.
struct hvcservctl_link {
    gserv_conn_t *conn;
    explicit hvcservctl_link(gserv_conn_t *c) : conn(c) {}
    ~hvcservctl_link()
    {
        if (conn != nullptr)
            gserv_disconnect(conn);
    }
    hvcservctl_link(const hvcservctl_link &) = delete;
    hvcservctl_link &operator=(const hvcservctl_link &) = delete;
    int fd() const { return conn != nullptr ? conn->fd : -1; }
};

// What one request waits for: a numbered frame, or for a descriptor request
// a bare code and the descriptor it carried.
struct hvcservctl_slot {
    gmsg_t *frame = nullptr;
    bool fd_came = false;
    int32_t fd_code = 0;
    int fd = -1;
    bool fd_cut = false;
};

// Who waits on a handle's request channel: each request's number with the
// answer once it came, and whether some waiter reads the channel now. One
// waiter at a time reads and hands every frame to the waiter whose number
// it carries.
//
// Lock order, everywhere: the handle's lock, then the reader's turn, then
// this mutex. The turn is taken and given back under this mutex but held
// without it; a thread holding the turn never takes the handle's lock (a
// reconnection registers with that lock held and needs the turn), and no
// thread takes either while holding this mutex.
struct hvcservctl_replies {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int32_t, hvcservctl_slot> waiting;
    bool reading = false;
    // Threads waiting for the reader's turn: a reader whose slice ended
    // lets them have it first.
    int turn_wanted = 0;
    int32_t next = 0;
    uint32_t dropped = 0;
    // The handle's connections now. Replaced only with the handle's lock
    // held as well, so either lock is enough to read them.
    std::shared_ptr<hvcservctl_link> notify, request;
    // Descriptor requests sent on the request connection whose answers (a
    // bare code, no request number) are still to come, in the order sent:
    // the daemon answers each one it reads, in that order. An entry whose
    // asker stopped waiting stays until its answer comes, which is then
    // dropped; only the connection's end clears the list, as its answers
    // can no longer come. An entry given up by age could let a slow answer
    // be taken for the next request's.
    std::deque<int32_t> fd_owed;

    ~hvcservctl_replies()
    {
        for (auto &w : waiting) {
            if (w.second.frame != nullptr)
                gmsg_release(w.second.frame);
            if (w.second.fd >= 0)
                close(w.second.fd);
        }
    }
};

namespace {

using link_ptr = std::shared_ptr<hvcservctl_link>;

constexpr const char *kBinDir = HVCC_SYSTEM_SUPPORT_DIR "/bin";
constexpr int kReconnectAttempts = 3;

struct msg_release {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using msg_ptr = std::unique_ptr<gmsg_t, msg_release>;

class handle_lock {
public:
    explicit handle_lock(hvcservctl_t *h) : h_(h) { HMP_tl_lock(&h_->lock); }
    ~handle_lock() { HMP_tl_unlock(&h_->lock); }
    handle_lock(const handle_lock &) = delete;
    handle_lock &operator=(const handle_lock &) = delete;

private:
    hvcservctl_t *h_;
};

// Set on the monitor threads only; SIGUSR1 is unblocked there only while
// they wait for input, so the signal can end the wait but never tear a
// callback or a reconnection in two.
thread_local bool is_monitor = false;

// The stamp of the relayed request whose callback runs on this thread: a
// response sent from that callback carries it back.
thread_local int32_t callback_stamp = 0;

void sighand(int) {}

// The handle's stop and running flags are read and set by the monitor
// thread and by the caller's threads at once.
template <typename T> bool flag(volatile T &f)
{
    return __atomic_load_n(&f, __ATOMIC_ACQUIRE) != 0;
}

template <typename T> void set_flag(volatile T &f, int value)
{
    __atomic_store_n(&f, static_cast<T>(value), __ATOMIC_RELEASE);
}

int got_msg(gserv_conn_t *, gmsg_t *msg, void *user_data)
{
    auto *h = static_cast<hvcservctl_t *>(user_data);
    if (h == nullptr || h->callback == nullptr)
        return 0;
    const int stamp = gmsg_get_int(msg, SCTL_KEY_RELAY_STAMP);
    callback_stamp = stamp > 0 ? stamp : 0;
    h->callback(h, gmsg_get_int(msg, SCTL_KEY_SERVID), msg, h->user_data);
    callback_stamp = 0;
    return 0;
}

gserv_conn_t *connect_channel(gserv_frame_cb callback, void *user_data)
{
    gserv_conn_conf_t conf{};
    macos_path_buf(SERVCTL_SOCK_PATH, conf.path, sizeof(conf.path));
    conf.callback = callback;
    conf.user_data = user_data;
    return gserv_connect(&conf);
}

// A connection of the handle, to use after letting go of the handle's lock.
link_ptr notify_link(hvcservctl_t *h)
{
    std::lock_guard<std::mutex> g(h->replies->lock);
    return h->replies->notify;
}

link_ptr request_link(hvcservctl_t *h)
{
    std::lock_guard<std::mutex> g(h->replies->lock);
    return h->replies->request;
}

// With the handle's lock held (or before anyone else has the handle). The
// waits on the old connections end: their readers wake on its shutdown,
// and waiters see that the channel is no longer the handle's.
void disconnect_channels(hvcservctl_t *h)
{
    link_ptr notify, request;
    {
        std::lock_guard<std::mutex> g(h->replies->lock);
        notify = std::move(h->replies->notify);
        request = std::move(h->replies->request);
        h->replies->notify.reset();
        h->replies->request.reset();
        h->replies->fd_owed.clear();
        h->notify_conn = nullptr;
        h->request_conn = nullptr;
        h->replies->changed.notify_all();
    }
    for (const link_ptr &l : {notify, request})
        if (l && l->fd() >= 0)
            shutdown(l->fd(), SHUT_RDWR);
}

// The handle's notification connection, taken under the handle's lock: a
// reconnection in progress (and its registration, which reads the new
// connection's answer) is over before the monitor reads it.
link_ptr monitored_link(hvcservctl_t *h)
{
    handle_lock guard(h);
    return notify_link(h);
}

void *monitor_thread(void *arg)
{
    auto *h = static_cast<hvcservctl_t *>(arg);
    is_monitor = true;
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGUSR1);
    set_flag(h->running, 1);
    for (;;) {
        if (flag(h->stop))
            break;
        const link_ptr link = monitored_link(h);
        // Another thread's reconnection that failed left the handle with no
        // connection: nothing would ever wake a wait on none, so the
        // monitor connects again itself.
        if (link) {
            pollfd p{link->fd(), POLLIN, 0};
            const int rc = ppoll(&p, 1, nullptr, &waiting);
            if (flag(h->stop))
                break;
            if (rc <= 0)
                continue;
            if ((p.revents & (POLLIN | POLLERR)) && gserv_handle_recv(link->conn) == 0)
                continue;
            // Another thread connected again meanwhile: the new connection
            // is the one to read, or none is and the monitor connects.
            if (monitored_link(h) != link)
                continue;
            SCTL_LOG(HVCC_LOG_WARN, "hvc servctl socket error[%x], reconnecting...", static_cast<unsigned>(p.revents));
        } else {
            SCTL_LOG(HVCC_LOG_WARN, "hvc servctl has no connection, reconnecting...");
        }
        // A restarting daemon may take more than a second to listen again
        // (a loaded machine, a slow start): a few tries a second apart let a
        // service get back without its own restart.
        bool back = false;
        for (int attempt = 0; attempt < kReconnectAttempts && !back; ++attempt) {
            sleep(1);
            if (flag(h->stop))
                break;
            back = hvcservctl_reconnect(h) == 0;
        }
        if (flag(h->stop))
            break;
        if (back)
            continue;
        SCTL_LOG(HVCC_LOG_ERROR, "failed to reconnect to hvc servctl");
        set_flag(h->running, 0);
        SCTL_LOG(HVCC_LOG_WARN, "servctl client stopped");
        return nullptr;
    }
    set_flag(h->running, 0);
    return nullptr;
}

// A frame of the request channel goes to the waiter whose number it
// carries; anything else (a late answer, a frame nobody asked for) is
// dropped and counted. Called with the lock held.
void hand_over(hvcservctl_replies *r, gmsg_t *frame)
{
    const auto it = r->waiting.find(gmsg_get_int(frame, SCTL_KEY_REQ_SEQ));
    if (it != r->waiting.end() && it->second.frame == nullptr && !it->second.fd_came) {
        it->second.frame = frame;
        return;
    }
    ++r->dropped;
    SCTL_LOG(HVCC_LOG_DEBUG, "dropped a frame of type %u that no request waits for", frame->msg_type);
    gmsg_release(frame);
}

// A descriptor answer read from link goes to the oldest descriptor request
// still owed one; when that request's asker gave up, or the answer came on
// a connection the handle no longer has, it is dropped and its descriptor
// closed. Called with the lock held.
void hand_fd_answer(hvcservctl_replies *r, const link_ptr &link, int32_t code, int fd, bool cut)
{
    hvcservctl_slot *slot = nullptr;
    if (link == r->request && !r->fd_owed.empty()) {
        const auto it = r->waiting.find(r->fd_owed.front());
        r->fd_owed.pop_front();
        if (it != r->waiting.end() && !it->second.fd_came && it->second.frame == nullptr)
            slot = &it->second;
    }
    if (slot == nullptr) {
        if (fd >= 0)
            close(fd);
        ++r->dropped;
        SCTL_LOG(HVCC_LOG_DEBUG, "dropped a descriptor answer (%d) that no request waits for", code);
        return;
    }
    slot->fd_came = true;
    slot->fd_code = code;
    slot->fd = fd;
    slot->fd_cut = cut;
}

// The reader's turn on the request channel: one thread at a time.
class reader_turn {
public:
    reader_turn(hvcservctl_replies *r, std::unique_lock<std::mutex> &held) : r_(r), held_(held)
    {
        ++r_->turn_wanted;
        r_->changed.wait(held_, [this] { return !r_->reading; });
        --r_->turn_wanted;
        r_->reading = true;
    }
    ~reader_turn()
    {
        r_->reading = false;
        r_->changed.notify_all();
    }
    reader_turn(const reader_turn &) = delete;
    reader_turn &operator=(const reader_turn &) = delete;

private:
    hvcservctl_replies *r_;
    std::unique_lock<std::mutex> &held_;
};

// Whether what waits on the request channel is a descriptor answer: a frame
// begins with its length, never below the header's size, while a code is 0
// or below. 1 a descriptor answer, 0 a frame, -1 the channel is broken.
int descriptor_answer_next(int sock)
{
    int32_t head = 0;
    ssize_t n;
    do
        n = recv(sock, &head, sizeof(head), MSG_PEEK | MSG_WAITALL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(head)))
        return -1;
    return head < GSERV_FRAME_MIN ? 1 : 0;
}

// Takes one descriptor answer off the channel: its code, and the descriptor
// it carried (or -1). 0, or an errno value (EPIPE when the channel closed,
// -1 for an answer of the wrong size).
int read_descriptor_answer(int sock, int32_t *code, int *passed, bool *cut)
{
    *code = 0;
    *passed = -1;
    iovec iov{code, sizeof(*code)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    ssize_t n;
    do
        n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n < 0 ? errno : EPIPE;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(passed, CMSG_DATA(c), sizeof(int));
    }
    // Linux echoes the close-on-exec request in the flags; only a cut
    // message or control part makes the answer unusable.
    *cut = (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    if (n != sizeof(*code)) {
        if (*passed >= 0)
            close(*passed);
        *passed = -1;
        return -1;
    }
    return 0;
}

// What one read of the request channel brought.
struct channel_read {
    gmsg_t *frame = nullptr;
    bool fd_answer = false;
    int32_t code = 0;
    int fd = -1;
    bool cut = false;
};

// One frame or descriptor answer of the request channel within ms
// milliseconds. 0 with what came, 1 when nothing came in time, -1 when the
// channel is broken. Called with the reader's turn; link is held by the
// caller, so its connection outlives any reconnection meanwhile.
int read_channel(const link_ptr &link, int ms, channel_read *got)
{
    if (!link || link->fd() < 0)
        return -1;
    const int sock = link->fd();
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, ms);
    if (ready < 0)
        return errno == EINTR ? 1 : -1;
    if (ready == 0)
        return 1;
    if (!(p.revents & POLLIN))
        return -1;
    const int next = descriptor_answer_next(sock);
    if (next < 0)
        return -1;
    if (next == 0) {
        got->frame = gserv_recv(link->conn, 1);
        return got->frame != nullptr ? 0 : -1;
    }
    if (read_descriptor_answer(sock, &got->code, &got->fd, &got->cut) != 0)
        return -1;
    got->fd_answer = true;
    return 0;
}

// How long one reader holds the request channel's turn while nothing comes.
constexpr long long kReaderSliceMs = 200;

// A request's place among the waiters, taken before the request goes out so
// that an answer quicker than the sender finds its owner.
class reply_wait {
public:
    explicit reply_wait(hvcservctl_t *h) : r_(h->replies)
    {
        std::lock_guard<std::mutex> g(r_->lock);
        do
            r_->next = r_->next >= INT32_MAX ? 1 : r_->next + 1;
        while (r_->waiting.count(r_->next) != 0);
        seq_ = r_->next;
        r_->waiting.emplace(seq_, hvcservctl_slot{});
    }
    ~reply_wait()
    {
        std::lock_guard<std::mutex> g(r_->lock);
        const auto it = r_->waiting.find(seq_);
        if (it->second.frame != nullptr)
            gmsg_release(it->second.frame);
        if (it->second.fd >= 0)
            close(it->second.fd);
        r_->waiting.erase(it);
    }
    reply_wait(const reply_wait &) = delete;
    reply_wait &operator=(const reply_wait &) = delete;

    int32_t seq() const { return seq_; }

    // Waits until this request's answer came (a frame or a descriptor
    // answer), the time-out passed, the channel broke, or the handle
    // connected again. Whatever came is in the slot; 0 when something came,
    // ETIMEDOUT, or EPIPE when the channel is gone.
    int wait(const link_ptr &link, int timeout_s)
    {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::seconds(timeout_s > 0 ? timeout_s : 0);
        std::unique_lock<std::mutex> held(r_->lock);
        for (;;) {
            const hvcservctl_slot &slot = r_->waiting[seq_];
            if (slot.frame != nullptr || slot.fd_came)
                return 0;
            // A reconnection ended this channel: nothing more comes on it.
            if (!link || r_->request != link)
                return EPIPE;
            const auto now = clock::now();
            if (now >= deadline)
                return ETIMEDOUT;
            if (r_->reading || r_->turn_wanted > 0) {
                r_->changed.wait_until(held, deadline);
                continue;
            }
            reader_turn turn(r_, held);
            held.unlock();
            // The turn is given up now and then, so that a waiter whose
            // answer came meanwhile sees it without waiting for this one's.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            channel_read got;
            const int rc = read_channel(link, static_cast<int>(std::min<long long>(left + 1, kReaderSliceMs)), &got);
            held.lock();
            if (got.frame != nullptr)
                hand_over(r_, got.frame);
            else if (got.fd_answer)
                hand_fd_answer(r_, link, got.code, got.fd, got.cut);
            if (rc < 0) {
                const hvcservctl_slot &mine = r_->waiting[seq_];
                return mine.frame != nullptr || mine.fd_came ? 0 : EPIPE;
            }
        }
    }

    // The frame that came for this request, if any.
    msg_ptr take_frame()
    {
        std::lock_guard<std::mutex> g(r_->lock);
        hvcservctl_slot &slot = r_->waiting[seq_];
        msg_ptr answer(slot.frame);
        slot.frame = nullptr;
        return answer;
    }

    // The descriptor answer that came for this request, if one came.
    bool take_fd_answer(int32_t *code, int *fd, bool *cut)
    {
        std::lock_guard<std::mutex> g(r_->lock);
        hvcservctl_slot &slot = r_->waiting[seq_];
        if (!slot.fd_came)
            return false;
        *code = slot.fd_code;
        *fd = slot.fd;
        *cut = slot.fd_cut;
        slot.fd = -1;
        return true;
    }

private:
    hvcservctl_replies *r_;
    int32_t seq_ = 0;
};

// The RetCode of an answer: -2 none came, -3 it was of another kind.
int ret_code_of(const msg_ptr &reply)
{
    if (!reply)
        return -2;
    if (reply->msg_type != SCTL_MSG_RET_CODE)
        return -3;
    return gmsg_get_int(reply.get(), SCTL_KEY_RETCODE);
}

// Sends a request on the request channel under the handle's lock and waits
// for the answer carrying its number; other threads may wait meanwhile. The
// connection is held from the send to the end of the wait.
msg_ptr ask(hvcservctl_t *h, gmsg_t *msg, int timeout_s)
{
    reply_wait wait(h);
    gmsg_delete(msg, SCTL_KEY_REQ_SEQ);
    gmsg_add_int(msg, SCTL_KEY_REQ_SEQ, wait.seq());
    link_ptr link;
    {
        handle_lock guard(h);
        link = request_link(h);
        if (!link || gserv_send(link->conn, msg) != 0)
            return nullptr;
    }
    wait.wait(link, timeout_s);
    return wait.take_frame();
}

// A request or notification message of control 2 carrying msg as ServMsg.
msg_ptr wrap_servmsg(int type, int id, gmsg_t *msg, const void *ref, int ref_len)
{
    if (ref != nullptr && ref_len > 0)
        gmsg_add_bin(msg, SCTL_KEY_AUTHREF, ref, ref_len);
    msg_ptr outer(gmsg_create(SCTL_CTL_SERVMSG, type));
    if (!outer)
        return nullptr;
    gmsg_add_int(outer.get(), SCTL_KEY_SERVID, id);
    if (gmsg_add_msg(outer.get(), SCTL_KEY_SERVMSG, msg) == nullptr)
        return nullptr;
    return outer;
}

bool bin_file_exists(const char *name)
{
    struct stat st {};
    return stat(macos_path(std::string(kBinDir) + "/" + name).c_str(), &st) == 0;
}

int cached_probe(std::atomic<int> &cache, int (*probe)())
{
    int v = cache.load();
    if (v < 0) {
        v = probe();
        cache.store(v);
    }
    return v;
}

std::atomic<int> customized_cache{-1}, wf_cache{-1}, appfw_cache{-1}, av_cache{-1}, vul_cache{-1}, vpn_cache{-1},
    kavo_cache{-1};

int vformat_alert(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int vformat_alert(char *buf, size_t size, const char *fmt, va_list ap)
{
    return std::vsnprintf(buf, size, fmt, ap);
}

} // namespace

extern "C" int _do_connect(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return -1;
    // Made whole before the handle shows them: a thread that takes the
    // connections sees both or neither.
    link_ptr notify, request;
    if (gserv_conn_t *c = connect_channel(got_msg, handle); c != nullptr)
        notify = std::make_shared<hvcservctl_link>(c);
    if (notify && notify->conn != nullptr) {
        if (gserv_conn_t *c = connect_channel(nullptr, nullptr); c != nullptr)
            request = std::make_shared<hvcservctl_link>(c);
    }
    std::lock_guard<std::mutex> g(handle->replies->lock);
    handle->replies->notify = notify;
    handle->replies->request = request;
    handle->notify_conn = notify ? notify->conn : nullptr;
    handle->request_conn = request ? request->conn : nullptr;
    handle->replies->changed.notify_all();
    if (!notify)
        return -2;
    if (!request)
        return -3;
    return 0;
}

extern "C" hvcservctl_t *hvcservctl_connect(void)
{
    auto *h = new (std::nothrow) hvcservctl_t{};
    if (h == nullptr)
        return nullptr;
    h->replies = new (std::nothrow) hvcservctl_replies;
    if (h->replies == nullptr) {
        delete h;
        return nullptr;
    }
    HMP_tl_init(&h->lock);
    h->id = -1;
    if (_do_connect(h) != 0) {
        disconnect_channels(h);
        HMP_tl_destroy(&h->lock);
        delete h->replies;
        delete h;
        return nullptr;
    }
    return h;
}

extern "C" int recv_ret_code_tmo(gserv_conn_t *conn, int timeout)
{
    if (conn == nullptr)
        return -1;
    msg_ptr reply(gserv_recv(conn, timeout));
    if (!reply)
        return -2;
    if (reply->msg_type != SCTL_MSG_RET_CODE)
        return -3;
    return gmsg_get_int(reply.get(), SCTL_KEY_RETCODE);
}

extern "C" int hvcservctl_register(hvcservctl_t *handle, int id)
{
    if (handle == nullptr || id < 0)
        return -1;
    handle->id = id;
    msg_ptr msg(gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_SERV_REG));
    if (!msg)
        return -2;
    gmsg_add_int(msg.get(), SCTL_KEY_SERVID, id);
    gmsg_add_int(msg.get(), SCTL_KEY_CLITYPE, SCTL_CLI_NOTIFY);
    gmsg_add_int(msg.get(), SCTL_KEY_CLIPID, static_cast<int>(getpid()));
    // Sent without the handle's lock (a reconnection registers with it
    // held): the connections are held for the whole registration.
    const link_ptr notify = notify_link(handle);
    const link_ptr request = request_link(handle);
    if (!notify || gserv_send(notify->conn, msg.get()) != 0)
        return -2;
    const int rc = recv_ret_code_tmo(notify->conn, HVCSERVCTL_REPLY_TIMEOUT);
    if (rc != 0)
        return rc;
    gmsg_delete(msg.get(), SCTL_KEY_CLITYPE);
    gmsg_add_int(msg.get(), SCTL_KEY_CLITYPE, SCTL_CLI_REQUEST);
    reply_wait wait(handle);
    gmsg_add_int(msg.get(), SCTL_KEY_REQ_SEQ, wait.seq());
    if (!request || gserv_send(request->conn, msg.get()) != 0)
        return -2;
    wait.wait(request, HVCSERVCTL_REPLY_TIMEOUT);
    return ret_code_of(wait.take_frame());
}

extern "C" int hvcservctl_reconnect(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return -1;
    handle_lock guard(handle);
    disconnect_channels(handle);
    int rc = _do_connect(handle);
    if (rc == 0)
        rc = hvcservctl_register(handle, handle->id);
    // A pair the daemon did not take as this service's (or half of one) is
    // let go: the monitor then sees no connection and connects again,
    // instead of reading one the daemon sends nothing to.
    if (rc != 0)
        disconnect_channels(handle);
    return rc;
}

extern "C" void hvcservctl_set_callbak(hvcservctl_t *handle, hvcservctl_msg_cb callback, void *user_data)
{
    if (handle == nullptr)
        return;
    handle->callback = callback;
    handle->user_data = user_data;
}

extern "C" int hvcservctl_start_recv(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return -1;
    struct sigaction sa {};
    sa.sa_handler = sighand;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    set_flag(handle->stop, 0);
    set_flag(handle->running, 1);
    if (pthread_create(&handle->monitor, nullptr, monitor_thread, handle) != 0) {
        set_flag(handle->running, 0);
        return -1;
    }
    handle->started = 1;
    return 0;
}

extern "C" int hvcservctl_handle_recv(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return -1;
    const link_ptr link = notify_link(handle);
    return gserv_handle_recv(link ? link->conn : nullptr);
}

extern "C" int hvcservctl_disconnect(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return -1;
    if (handle->started) {
        set_flag(handle->stop, 1);
        if (flag(handle->running))
            pthread_kill(handle->monitor, SIGUSR1);
        pthread_join(handle->monitor, nullptr);
        handle->started = 0;
    }
    {
        handle_lock guard(handle);
        disconnect_channels(handle);
    }
    HMP_tl_destroy(&handle->lock);
    delete handle->replies;
    delete handle;
    return 0;
}

namespace {

// How long to wait for the answer to work the daemon runs in a child
// within limit seconds: past the kill and the reaping, and a second for the
// answer to come.
constexpr int job_wait_seconds(int limit)
{
    return limit + SCTL_JOB_KILL_GRACE_SECONDS + 1;
}

void add_ref(gmsg_t *msg, const void *ref, int ref_len)
{
    if (ref != nullptr && ref_len > 0)
        gmsg_add_bin(msg, SCTL_KEY_AUTHREF, ref, ref_len);
}

} // namespace

extern "C" int hvcservctl_start_serv(hvcservctl_t *handle, int id)
{
    return hvcservctl_start_serv_ref(handle, id, nullptr, 0);
}

extern "C" int hvcservctl_start_serv_ref(hvcservctl_t *handle, int id, const void *ref, int ref_len)
{
    if (handle == nullptr || id < 0)
        return -1;
    if (id == SERV_ID_KAVO_AGENT) {
        // A launch agent runs in the user's session: launchd of that session
        // starts it, not the root daemon.
        const std::string launchctl = macos_path("/bin/launchctl");
        servctl::run({launchctl, "load",
                      macos_path("/Library/LaunchAgents/com.quorvane.halvicorder.kavoagent_launchagent.plist")});
        servctl::run({launchctl, "start", "com.quorvane.kavoagent_launchagent"});
        return 0;
    }
    msg_ptr msg(gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_START_SERV));
    if (!msg)
        return -2;
    gmsg_add_int(msg.get(), SCTL_KEY_SERVID, id);
    add_ref(msg.get(), ref, ref_len);
    return ret_code_of(ask(handle, msg.get(), job_wait_seconds(SCTL_START_SERV_SECONDS)));
}

extern "C" int hvcservctl_serv_is_running(hvcservctl_t *handle, int id)
{
    if (handle == nullptr || id < 0)
        return -1;
    return hvcshm_find_running_serv_by_servid(id) == 0 ? 1 : 0;
}

extern "C" int hvcservctl_shutdown_serv(hvcservctl_t *handle, int id, const void *ref, int ref_len)
{
    if (handle == nullptr || id <= 0)
        return -1;
    if (hvcservctl_serv_is_running(handle, id) != 1)
        return 0;
    msg_ptr msg(gmsg_create(SCTL_CTL_SERVMSG, SCTL_MSG_SHUTDOWN_SERV));
    if (!msg)
        return -1;
    return hvcservctl_send_notify(handle, id, msg.get(), ref, ref_len);
}

extern "C" int hvcservctl_send_notify(hvcservctl_t *handle, int mask, gmsg_t *msg, const void *ref, int ref_len)
{
    if (handle == nullptr || msg == nullptr)
        return -1;
    msg_ptr outer = wrap_servmsg(SCTL_MSG_NOTIFY, mask, msg, ref, ref_len);
    if (!outer)
        return -1;
    handle_lock guard(handle);
    return gserv_send(handle->notify_conn, outer.get());
}

extern "C" gmsg_t *hvcservctl_send_request_tmo(hvcservctl_t *handle, int mask, gmsg_t *msg, const void *ref,
                                               int ref_len, int timeout)
{
    if (handle == nullptr || msg == nullptr)
        return nullptr;
    msg_ptr outer = wrap_servmsg(SCTL_MSG_REQUEST, mask, msg, ref, ref_len);
    if (!outer)
        return nullptr;
    // The daemon keeps the request open as long as its asker waits.
    gmsg_add_int(outer.get(), SCTL_KEY_REQ_TIMEOUT, timeout);
    return ask(handle, outer.get(), timeout).release();
}

extern "C" gmsg_t *hvcservctl_send_request(hvcservctl_t *handle, int mask, gmsg_t *msg, const void *ref, int ref_len)
{
    return hvcservctl_send_request_tmo(handle, mask, msg, ref, ref_len, HVCSERVCTL_REPLY_TIMEOUT);
}

extern "C" int hvcservctl_send_response(hvcservctl_t *handle, int id, const gmsg_t *msg)
{
    if (handle == nullptr || msg == nullptr || id < 0)
        return -1;
    msg_ptr outer(gmsg_create(SCTL_CTL_SERVMSG, SCTL_MSG_RESPONSE));
    if (!outer)
        return -2;
    gmsg_add_int(outer.get(), SCTL_KEY_SERVID, id);
    if (gmsg_add_msg(outer.get(), SCTL_KEY_SERVMSG, msg) == nullptr)
        return -2;
    // From the callback of a relayed request: the answer names that request,
    // so the daemon gives it to its asker alone.
    if (callback_stamp > 0)
        gmsg_add_int(outer.get(), SCTL_KEY_RELAY_STAMP, callback_stamp);
    handle_lock guard(handle);
    return gserv_send(handle->request_conn, outer.get()) == 0 ? 0 : -1;
}

extern "C" int hvcservctl_run_tool(hvcservctl_t *handle, int tool, const gmsg_t *args)
{
    return hvcservctl_run_tool_ref(handle, tool, args, nullptr, 0);
}

extern "C" int hvcservctl_run_tool_ref(hvcservctl_t *handle, int tool, const gmsg_t *args, const void *ref,
                                       int ref_len)
{
    if (handle == nullptr || tool < 0)
        return -1;
    msg_ptr msg(gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_RUN_TOOL));
    if (!msg)
        return -2;
    gmsg_add_int(msg.get(), SCTL_KEY_SERVID, tool);
    if (args != nullptr && gmsg_add_msg(msg.get(), SCTL_KEY_SERVMSG, args) == nullptr)
        return -2;
    add_ref(msg.get(), ref, ref_len);
    // The tools the daemon answers when their child ends: waited for past
    // the daemon's limit on that child, so a slow one that does its work is
    // never reported as failed.
    int wait_s = HVCSERVCTL_TOOL_TIMEOUT;
    if (tool == 16)
        wait_s = job_wait_seconds(SCTL_REINSTALL_SECONDS);
    else if (tool == 11)
        wait_s = job_wait_seconds(SCTL_RESTORE_SECONDS);
    return ret_code_of(ask(handle, msg.get(), wait_s));
}

extern "C" int hvcservctl_force_servs_quit(hvcservctl_t *handle)
{
    return hvcservctl_force_servs_quit_ref(handle, nullptr, 0);
}

extern "C" int hvcservctl_force_servs_quit_ref(hvcservctl_t *handle, const void *ref, int ref_len)
{
    if (handle == nullptr)
        return -1;
    msg_ptr msg(gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_FORCE_STOP));
    if (!msg)
        return -2;
    add_ref(msg.get(), ref, ref_len);
    handle_lock guard(handle);
    return gserv_send(handle->request_conn, msg.get());
}

extern "C" int hvcservctl_log_string_alert(hvcservctl_t *handle, int level, int show_error, int notify_gui,
                                           const char *source, const char *content)
{
    return hvcservctl_log_string_alert_ref(handle, level, show_error, notify_gui, source, content, nullptr, 0);
}

extern "C" int hvcservctl_log_string_alert_ref(hvcservctl_t *handle, int level, int show_error, int notify_gui,
                                               const char *source, const char *content, const void *ref,
                                               int ref_len)
{
    if (handle == nullptr || source == nullptr || content == nullptr)
        return -1;
    msg_ptr msg(gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_HVCALERT));
    if (!msg)
        return -1;
    gmsg_add_int(msg.get(), SCTL_KEY_ALERT_LEVEL, level);
    gmsg_add_str(msg.get(), SCTL_KEY_ALERT_SOURCE, source);
    gmsg_add_str(msg.get(), SCTL_KEY_ALERT_CONTENT, content);
    gmsg_add_int(msg.get(), SCTL_KEY_ALERT_NOTIFY, notify_gui);
    add_ref(msg.get(), ref, ref_len);
    // Sent without the handle's lock: the connection is held for the send.
    const link_ptr link = request_link(handle);
    const int rc = link ? gserv_send(link->conn, msg.get()) : -1;
    if (show_error)
        hvcservctl_show_string_notification(handle, "error", content);
    return rc;
}

namespace {

int vlog_alert(hvcservctl_t *handle, int level, int show_error, int notify_gui, const char *source, const char *fmt,
               va_list ap) __attribute__((format(printf, 6, 0)));
int vlog_alert(hvcservctl_t *handle, int level, int show_error, int notify_gui, const char *source, const char *fmt,
               va_list ap)
{
    if (handle == nullptr || source == nullptr || fmt == nullptr)
        return -1;
    char content[2048];
    vformat_alert(content, sizeof(content), fmt, ap);
    hvcservctl_log_string_alert(handle, level, show_error, notify_gui, source, content);
    return 0;
}

} // namespace

extern "C" int hvcservctl_log_alert(hvcservctl_t *handle, const char *source, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = vlog_alert(handle, 3, 0, 1, source, fmt, ap);
    va_end(ap);
    return rc;
}

extern "C" int hvcservctl_log_alert_with_level(hvcservctl_t *handle, int level, int show_error, int notify_gui,
                                               const char *source, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = vlog_alert(handle, level, show_error, notify_gui, source, fmt, ap);
    va_end(ap);
    return rc;
}

extern "C" int hvcservctl_show_string_notification(hvcservctl_t *handle, const char *type, const char *content)
{
    if (handle == nullptr || type == nullptr || content == nullptr)
        return -1;
    msg_ptr msg(gmsg_create(SCTL_CTL_SERVMSG, SCTL_MSG_SHOW_NOTIFICATION));
    if (!msg)
        return -1;
    gmsg_add_str(msg.get(), SCTL_KEY_NOTIFY_TYPE, type);
    gmsg_add_str(msg.get(), SCTL_KEY_NOTIFY_CONTENT, content);
    return hvcservctl_send_notify(handle, SERV_ID_AGENT_GUI, msg.get(), nullptr, 0);
}

extern "C" int hvcservctl_show_notification(hvcservctl_t *handle, const char *type, const char *fmt, ...)
{
    if (handle == nullptr || type == nullptr || fmt == nullptr)
        return -1;
    char content[4096];
    va_list ap;
    va_start(ap, fmt);
    vformat_alert(content, sizeof(content), fmt, ap);
    va_end(ap);
    return hvcservctl_show_string_notification(handle, type, content);
}

extern "C" int hvcservctl_get_wfd(hvcservctl_t *handle, const char *path, int *fd, const void *ref, int ref_len)
{
    if (handle == nullptr || path == nullptr || path[0] == '\0')
        return -1;
    msg_ptr msg(gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_GET_FD));
    if (!msg)
        return -1;
    gmsg_add_int(msg.get(), SCTL_KEY_FILEFLAG, 0);
    gmsg_add_str(msg.get(), SCTL_KEY_FILEPATH, path);
    add_ref(msg.get(), ref, ref_len);
    if (fd == nullptr)
        return -1;
    // The answer is no tagged frame: it is owed in the order the requests
    // went out, and whichever waiter reads the channel hands it to the
    // oldest request owed one. The place among those owed is taken before
    // the send, under the handle's lock (so places follow the sends) and
    // under the lock the readers match answers with: an answer read the
    // moment the request went out finds it.
    reply_wait wait(handle);
    link_ptr link;
    {
        handle_lock guard(handle);
        link = request_link(handle);
        if (!link)
            return -1;
        hvcservctl_replies *r = handle->replies;
        {
            std::lock_guard<std::mutex> g(r->lock);
            r->fd_owed.push_back(wait.seq());
        }
        if (gserv_send(link->conn, msg.get()) != 0) {
            // Not sent whole, so never answered: the place is given back.
            // Nothing was owed behind it, as the handle's lock is held.
            std::lock_guard<std::mutex> g(r->lock);
            if (r->request == link && !r->fd_owed.empty() && r->fd_owed.back() == wait.seq())
                r->fd_owed.pop_back();
            return -1;
        }
    }
    // The wait is bounded: a daemon that never answers must not hold the
    // caller for ever. The request stays owed its answer, which the reader
    // drops when it comes.
    const int rc = wait.wait(link, HVCSERVCTL_REPLY_TIMEOUT);
    int32_t code = 0;
    int passed = -1;
    bool cut = false;
    if (!wait.take_fd_answer(&code, &passed, &cut))
        return rc != 0 ? rc : EPIPE;
    if (!cut && passed >= 0 && code == 0) {
        *fd = passed;
        return 0;
    }
    if (passed >= 0)
        close(passed);
    return code != 0 ? code : -1;
}

extern "C" uint32_t hvcservctl_dropped_frames(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(handle->replies->lock);
    return handle->replies->dropped;
}

extern "C" int hvcservctl_start_all_services(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return -1;
    for (const predef_serv_t *row = get_all_predef_servs(); row->id != -1; ++row) {
        if ((row->flags & PREDEF_NO_START_ALL) || !hvcservctl_installed(row->id) ||
            hvcservctl_serv_is_running(handle, row->id) == 1)
            continue;
        hvcservctl_start_serv(handle, row->id);
    }
    return 0;
}

extern "C" int hvcservctl_shutdown_all_services(hvcservctl_t *handle, const void *ref, int ref_len)
{
    if (handle == nullptr)
        return -1;
    for (const predef_serv_t *row = get_all_predef_servs(); row->id != -1; ++row) {
        if (hvcservctl_serv_is_running(handle, row->id) == 1)
            hvcservctl_shutdown_serv(handle, row->id, ref, ref_len);
    }
    return 0;
}

extern "C" int hvcservctl_running_service_count(hvcservctl_t *handle)
{
    if (handle == nullptr)
        return -1;
    int count = 0;
    for (const predef_serv_t *row = get_all_predef_servs(); row->id != -1; ++row)
        count += hvcservctl_serv_is_running(handle, row->id) == 1;
    return count;
}

extern "C" int hvcservctl_check_admin_uid(const gmsg_t *msg, uint32_t uid)
{
    if (msg == nullptr)
        return -1;
    if (uid == UINT32_MAX)
        return -100; // nobody to compare the authorization's user with
    if (uid == 0)
        return 0;
    int len = 0;
    const void *ref = gmsg_get_bin(msg, SCTL_KEY_AUTHREF, &len);
    if (ref == nullptr || len <= 0)
        return -100;
    if (len != AUTHZ_EXTERNAL_FORM_SIZE) {
        // Only an authorization vouched for by the system passes: a fixed
        // token compiled into every copy of the suite is known to anyone.
        return -2;
    }
    const auto *form = static_cast<const unsigned char *>(ref);
    // An authorization counts for the user it was issued to: one seen in a
    // relayed message or taken from another process is worth nothing.
    uid_t issued_to = 0;
    const int who = authz_form_user(form, static_cast<size_t>(len), &issued_to);
    if (who == AUTHZ_INVALID_REF)
        return -102;
    if (who != AUTHZ_SUCCESS || issued_to != uid)
        return AUTHZ_DENIED;
    const int status = authz_copy_right(form, static_cast<size_t>(len), AUTHZ_RIGHT_ADMIN);
    return status == AUTHZ_INVALID_REF ? -102 : status;
}

extern "C" int hvcservctl_check_admin(const gmsg_t *msg)
{
    if (msg == nullptr)
        return -1;
    // The sender's user as the daemon wrote it; the check refuses without.
    const char *text = gmsg_get_str(msg, SCTL_KEY_SENDER_UID);
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return -100;
    char *end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || uid >= UINT32_MAX)
        return -100;
    return hvcservctl_check_admin_uid(msg, static_cast<uint32_t>(uid));
}

extern "C" int hvcservctl_hvc_customized(void)
{
    return cached_probe(customized_cache, [] {
        struct stat st {};
        return stat(macos_path(HVCC_CUSTOM_CONF_FILE).c_str(), &st) == 0 ? 1 : 0;
    });
}

extern "C" int hvcservctl_webfilter_installed(void)
{
    return cached_probe(wf_cache, [] { return bin_file_exists("srvkagent") ? 1 : 0; });
}

extern "C" int hvcservctl_appfw_installed(void)
{
    return cached_probe(appfw_cache, [] {
        if (cusconf_t *conf = cusconf_load(); conf != nullptr) {
            const bool vpn_only = conf->VPNOnly != 0;
            cusconf_destroy(conf);
            if (vpn_only)
                return 0;
        }
        return bin_file_exists("hvcappfw") ? 1 : 0;
    });
}

extern "C" int hvcservctl_av_installed(void)
{
    return cached_probe(av_cache, [] { return bin_file_exists("fmon") ? 1 : 0; });
}

extern "C" int hvcservctl_vul_installed(void)
{
    return cached_probe(vul_cache, [] { return bin_file_exists("vulscan") ? 1 : 0; });
}

extern "C" int hvcservctl_vpn_installed(void)
{
    return cached_probe(vpn_cache, [] { return bin_file_exists("racoon") ? 1 : 0; });
}

extern "C" int hvcservctl_kavo_installed(void)
{
    return cached_probe(kavo_cache, [] { return bin_file_exists("kavoagent_launchdaemon") ? 1 : 0; });
}

extern "C" int epctl_status(void)
{
    return HVCSERVCTL_INSTALLED | HVCSERVCTL_ENABLED;
}

extern "C" int hvcservctl_installed(int id)
{
    switch (id) {
    case SERV_ID_WEBFILTER: return hvcservctl_webfilter_installed();
    case SERV_ID_FIREWALL: return hvcservctl_appfw_installed();
    case SERV_ID_AV_RTSCAN: return hvcservctl_av_installed();
    default: return 1;
    }
}

namespace {

// The installed bit from the bin folder, the enabled bit from a store
// loaded from its default file; only the installed bit when the store's
// record cannot be made.
template <typename Conf>
int store_status(const char *program, Conf *(*create)(), int (*load)(Conf *, const char *), const char *(*file)(),
                 int (*destroy)(Conf *), bool (*enabled)(const Conf &))
{
    const int installed = bin_file_exists(program) ? HVCSERVCTL_INSTALLED : 0;
    Conf *conf = create();
    if (conf == nullptr)
        return installed;
    load(conf, file());
    const int on = enabled(*conf) ? HVCSERVCTL_ENABLED : 0;
    destroy(conf);
    return installed | on;
}

} // namespace

extern "C" int hvcservctl_status(int id)
{
    switch (id) {
    case SERV_ID_WEBFILTER:
        return store_status<wfconf_t>("srvkagent", wfconf_create, wfconf_load_from_file,
                                      wfconf_get_default_conf_file_name, wfconf_destroy,
                                      [](const wfconf_t &c) { return c.wf_enabled != 0; });
    case SERV_ID_ENDPOINT_CONTROL:
        return epctl_status();
    case SERV_ID_FIREWALL:
        return store_status<fwconf_t>("hvcappfw", fwconf_create, fwconf_load_from_file,
                                      fwconf_get_default_conf_file_name, fwconf_destroy,
                                      [](const fwconf_t &c) { return c.fw_ips_enabled != 0; });
    case SERV_ID_VULSCAN:
        return store_status<vulscanconf_t>("vulscan", vulscanconf_create, vulscanconf_load_from_file,
                                           vulscanconf_get_default_conf_file_name, vulscanconf_destroy,
                                           [](const vulscanconf_t &c) { return c.Enabled != 0; });
    case SERV_ID_AV_RTSCAN:
        return store_status<avconfig_t>("fmon", avconfig_create, avconfig_load_from_file,
                                        avconfig_get_default_conf_file_name, avconfig_destroy,
                                        [](const avconfig_t &c) { return c.Enabled != 0 && c.RTProtectionEnabled != 0; });
    case SERV_ID_KAVO_DAEMON: {
        if (!hvcservctl_kavo_installed())
            return 0;
        kavoconfig_t *conf = kavoconfig_create();
        if (conf == nullptr)
            return HVCSERVCTL_INSTALLED;
        kavoconfig_load_from_file(conf, kavoconfig_get_default_conf_file_name());
        const int status = conf->Enabled != 0 ? (HVCSERVCTL_INSTALLED | HVCSERVCTL_ENABLED) : HVCSERVCTL_INSTALLED;
        kavoconfig_destroy(conf);
        return status;
    }
    default:
        return 0;
    }
}
