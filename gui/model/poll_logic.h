// The decisions of the main window's 100 ms status poll, apart from the
// windows they act on: automatic start, keep-alive arming, notices, the
// engine's button state, tunnel-down codes, and the actions queued for the
// end of a run.
#pragma once

#include <array>
#include <ctime>
#include <string_view>

namespace hvc::gui {

// reconnect: the session goes now, and a new one is started once keep-alive's
// wait is over (start_again).
enum class PollAction { none = 0, connect = 1, stop = 2, reconnect = 4, start_again = 8 };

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
    void ConnectStarting();
    // A session was created and its connect command sent.
    void SessionStarted() { connect_time_ = 0; }

    // Step 1: connect once at program start when the settings say so and a
    // server is filled in; never later.
    void Autostart(bool autostart_on, bool server_filled, bool connect_enabled, ActionQueue &queue);

    // A new engine status text. "Tunnel running" with keep-alive on arms the
    // reconnection and starts the clock. now: the wall clock shown as the
    // connection's duration; now_ms: a steady clock for keep-alive's waits.
    void Status(std::string_view status, int keepalive_setting, time_t now, long long now_ms);

    // True for the statuses the engine sends only once the gateway has
    // taken the login (the tunnel's own steps). The poll may see any one of
    // them: a status that follows quickly replaces the one before.
    static bool LoggedIn(std::string_view status);

    // Notices are dropped while a keep-alive connection is up: the
    // reconnection speaks for itself.
    bool ShowNotice() const { return armed_ == 0; }

    // The button-state text: a digit and the action label.
    ButtonDecision Button(std::string_view text, bool status_window_shown) const;

    // A non-zero down code. An armed keep-alive connection reconnects after
    // a wait: 1 s, doubled after each attempt up to 60 s, and 1 s again after
    // a tunnel that ran a minute. Down code 2 (the connect failed: a refused
    // login, routes that could not be set) ends keep-alive, as any code does
    // without it: the connection stops.
    void Down(int code, int keepalive_setting, long long now_ms, ActionQueue &queue);

    // Keep-alive's attempt could not start. One that another attempt may
    // mend (may_retry: the gateway's name could not be looked up for now) is
    // tried again after the next wait, as after a down code; any other ends
    // keep-alive.
    void StartFailed(bool may_retry, long long now_ms);

    // Keep-alive's wait before the next attempt is over: true once.
    bool ReconnectDue(long long now_ms);
    bool ReconnectPending() const { return reconnect_at_ms_ != 0; }
    // The user stopped, or the attempt could not start: keep-alive ends.
    void EndKeepAlive();

    // The engine's down code for a connect that ended without a tunnel.
    static constexpr int start_failed_code = 2;
    static constexpr long long first_wait_ms = 1000;
    static constexpr long long longest_wait_ms = 60000;

private:
    // The next attempt after the current wait, which then doubles.
    void WaitThenReconnect(long long now_ms);

    bool autostart_pending_ = true;
    int armed_ = 0;
    time_t connect_time_ = 0;
    long long running_since_ms_ = 0;
    long long next_wait_ms_ = first_wait_ms;
    long long reconnect_at_ms_ = 0;
};

} // namespace hvc::gui
