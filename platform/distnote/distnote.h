// Notifications posted by one process and delivered to observers in every
// other process of the machine, by name, with a text object.
//
// Each observing process binds two Unix datagram sockets in a shared folder
// (under the macOS root), under names nobody can guess: "<name>.sock",
// which every user may send to, and "<other name>.own.sock", which only its
// own user may (root sends there with that user's rights). A post sends
// one datagram "name\0object" to every observer bound there: to its own
// socket when the poster is root or the observer's own user, to the other
// otherwise. Each queue is thus filled only by its own kind of sender: no
// other user's flood leaves an observer without root's or its own user's
// posts. Delivery happens when the observer's owner calls
// distnote_observer::dispatch(), normally from its run loop when fd() is
// readable, so callbacks run on that thread. Each delivery names the
// sending process as the kernel saw it (the socket's credentials), which no
// sender can choose.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace distnote {

// Folder of the observer sockets, already moved under the macOS root.
std::string folder();

// Sends the notification to every live observer; sockets whose process is
// gone are removed. Returns how many observers it reached.
//
// Whom a post reaches is read from the whole folder, every name in it
// looked at, so that no number of names another user adds hides an
// observer; an observer there all along the post is never passed over,
// whatever else comes and goes. Only a socket that was bound at the very
// name it has in the folder counts: a link, a second name, a socket bound
// elsewhere and moved in, and anything else another user puts there is
// passed over; each socket is sent to once, through the descriptor of what
// was checked. Its owner is its file's, the user who bound it; an own
// socket others may write to is not one. Of the sockets of either kind any
// one user made, at most max_observers_per_user are reached, so that no
// user's observers leave out another's. Each name costs a post a look;
// once a few of one owner's names were tried and led to no observer (a
// socket closed to its owner, a second name, one nobody holds), none of
// that owner's others are tried in that post. A root poster sends to each socket
// with its owner's file rights only. Nothing waits but one shared wait of
// at most post_bound_ms for observers whose queue is full; one still full
// then misses the post.
int post(std::string_view name, std::string_view object);
constexpr int post_bound_ms = 100;
constexpr int max_observers_per_user = 64;

// How many names of other users in the folder the calling thread's last
// post() opened to try (the rest it only looked at): what they cost it.
int names_tried_by_last_post();

// Largest datagram a post sends and an observer takes.
constexpr size_t max_datagram = 4096;

// One datagram as posted: "name\0object", the name not empty. nullopt for
// anything else (no separator, an empty name, longer than max_datagram).
std::optional<std::pair<std::string, std::string>> parse_datagram(std::string_view datagram);

// The process a pidfd names, as a number that no other process of this boot
// ever has, even one that later gets the same pid; 0 when the kernel cannot
// tell (not a pidfd, or pidfds without their own file system).
std::uint64_t process_identity(int pidfd);

class observer {
public:
    // sender, sender_uid: the posting process and its user, as the kernel
    // saw them; sender 0 when it is not known (sender_uid is then -1).
    using callback = std::function<void(const std::string &name, const std::string &object, pid_t sender,
                                        uid_t sender_uid)>;
    // The same, with sender_identity: process_identity() of the very process
    // that sent, 0 when not known. A pid only says which process holds that
    // number when the datagram is read, which may be another one than sent
    // it; this names the sender itself.
    using identified_callback = std::function<void(const std::string &name, const std::string &object,
                                                   pid_t sender, uid_t sender_uid, std::uint64_t sender_identity)>;

    // Binds its two sockets in the folder, under a random name; a name
    // that is taken (by anyone, as anything) is never reused or removed, a
    // new one is drawn.
    observer();
    ~observer();
    observer(const observer &) = delete;
    observer &operator=(const observer &) = delete;

    // False when the sockets could not be made; then nothing is delivered.
    bool ok() const { return fd_ >= 0; }
    // Readable while either socket holds a datagram, or the closer of
    // what others passed has room again.
    int fd() const { return fd_; }

    // An empty name observes every notification.
    void add(std::string name, callback cb);
    void add(std::string name, identified_callback cb);
    void remove_all();

    // Delivers what is waiting, without blocking, at most max_dispatch
    // datagrams a call so that a sender that never stops cannot hold the
    // caller (fd() stays readable for the next call); the own user's and
    // root's come first. Returns how many were delivered to at least one
    // callback. A datagram that was cut short, or is not a notification, is
    // dropped.
    int dispatch();
    static constexpr int max_dispatch = 64;

private:
    int take(int from, int budget, int &delivered);
    void watch_shared(bool on);

    int fd_ = -1;     // an epoll set of the two below
    int shared_ = -1; // every user sends here
    int own_ = -1;    // the own user and root send here
    bool shared_watched_ = true; // else the set waits for the closer's room
    std::string path_, own_path_;
    std::vector<std::pair<std::string, identified_callback>> observers_;
};

} // namespace distnote
