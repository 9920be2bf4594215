// The decisions of the main window's 100 ms status poll, apart from the
// windows they act on: automatic start, keep-alive arming, notices, the
// engine's button state, tunnel-down codes, and the actions queued for the
// end of a run.
#pragma once

#include <array>
#include <ctime>
#include <string_view>

namespace hvc::gui {

enum class PollAction { none = 0, connect = 1, stop = 2, reconnect = 4 };

// The actions of one poll run, in the order they were queued.
class ActionQueue {
public:
    static constexpr size_t capacity = 4;
    void Push(PollAction action);
    size_t Size() const { return size_; }
    PollAction operator[](size_t i) const { return slots_[i]; }

private:
    std::array<PollAction, capacity> slots_{};
    size_t size_ = 0;
};

// What the main window does with the engine's button state.
struct ButtonDecision {
    bool enable_connect;
    bool stop; // the engine is idle again while the user watches the status window
};

class PollLogic {
public:
    // Connection clock and keep-alive, as the status window shows them.
    int Armed() const { return armed_; }
    time_t ConnectTime() const { return connect_time_; }
    bool AutostartPending() const { return autostart_pending_; }

    // A connect starts (the Connect button, the automatic start): the
    // keep-alive arming of an earlier connection no longer counts.
    void ConnectStarting() { armed_ = 0; }
    // A session was created and its connect command sent.
    void SessionStarted() { connect_time_ = 0; }

    // Step 1: connect once at program start when the settings say so and a
    // server is filled in; never later.
    void Autostart(bool autostart_on, bool server_filled, bool connect_enabled, ActionQueue &queue);

    // A new engine status text. "Tunnel running" with keep-alive on arms the
    // reconnection and starts the clock.
    void Status(std::string_view status, int keepalive_setting, time_t now);

    // True for the statuses the engine sends only once the gateway has
    // taken the login (the tunnel's own steps). The poll may see any one of
    // them: a status that follows quickly replaces the one before.
    static bool LoggedIn(std::string_view status);

    // Notices are dropped while a keep-alive connection is up: the
    // reconnection speaks for itself.
    bool ShowNotice() const { return armed_ == 0; }

    // The button-state text: a digit and the action label.
    ButtonDecision Button(std::string_view text, bool status_window_shown) const;

    // A non-zero down code: reconnect an armed keep-alive connection, else stop.
    void Down(int code, int keepalive_setting, ActionQueue &queue);

private:
    bool autostart_pending_ = true;
    int armed_ = 0;
    time_t connect_time_ = 0;
};

} // namespace hvc::gui
