/*
 * Keeps the state behind the status poll's decisions: the one-time autostart flag, keep-alive
 * arming, the connection clock and the reconnection backoff. Status, Down, StartFailed and
 * Autostart update that state and push actions onto an ActionQueue, and ReconnectDue releases a
 * pending reconnection once its time has come.
 */
#include "poll_logic.h"

#include <algorithm>
#include <initializer_list>

namespace hvc::gui {

void ActionQueue::Push(PollAction action)
{
    // Actions beyond the fourth in one run are dropped without notice.
    if (size_ < capacity)
        slots_[size_++] = action;
}

void PollLogic::Autostart(bool autostart_on, bool server_filled, bool connect_enabled, ActionQueue &queue)
{
    // Any poll where autostart is off or the server is empty cancels it for good; otherwise it
    // stays pending until Connect is enabled.
    if (!autostart_on || !server_filled) {
        autostart_pending_ = false;
        return;
    }
    if (autostart_pending_ && connect_enabled) {
        autostart_pending_ = false;
        queue.Push(PollAction::connect);
        armed_ = 0;
    }
}

void PollLogic::ConnectStarting()
{
    EndKeepAlive();
    next_wait_ms_ = first_wait_ms;
}

void PollLogic::Status(std::string_view status, int keepalive_setting, time_t now, long long now_ms)
{
    if (status == "Tunnel running" && keepalive_setting == 1) {
        armed_ = 1;
        connect_time_ = now;
        running_since_ms_ = now_ms;
    }
}

bool PollLogic::LoggedIn(std::string_view status)
{
    for (std::string_view after_login : {"Login succeed", "Starting PPPd", "Initializing tunnel", "Connecting to proxy",
                                         "Connecting to server", "Connected", "Tunnel running"})
        if (status == after_login)
            return true;
    return false;
}

ButtonDecision PollLogic::Button(std::string_view text, bool status_window_shown) const
{
    ButtonDecision out{};
    out.enable_connect = text.empty() || text[0] != '0';
    // Text "1Connect" with the status window open and keep-alive not armed gives stop; any text
    // starting with "0" disables Connect.
    out.stop = text.size() >= 1 && text.substr(1) == "Connect" && status_window_shown && armed_ == 0;
    return out;
}

void PollLogic::Down(int code, int keepalive_setting, long long now_ms, ActionQueue &queue)
{
    if (code == 0)
        return;
    if (keepalive_setting != 1 || armed_ != 1 || code == start_failed_code) {
        EndKeepAlive();
        queue.Push(PollAction::stop);
        return;
    }
    // The wait goes back to 1 s only after a tunnel that ran at least 60 s. E.g. after waits of 1,
    // 2 and 4 s the next would be 8 s, but a 70 s tunnel that then drops starts again at 1 s.
    if (running_since_ms_ != 0 && now_ms - running_since_ms_ >= longest_wait_ms)
        next_wait_ms_ = first_wait_ms;
    running_since_ms_ = 0;
    WaitThenReconnect(now_ms);
    queue.Push(PollAction::reconnect);
}

void PollLogic::StartFailed(bool may_retry, long long now_ms)
{
    if (!may_retry || armed_ != 1) {
        EndKeepAlive();
        return;
    }
    WaitThenReconnect(now_ms);
}

void PollLogic::WaitThenReconnect(long long now_ms)
{
    // Never 0, which means no reconnection is pending.
    reconnect_at_ms_ = std::max(now_ms + next_wait_ms_, 1LL);
    // The doubling caps at 60 s: 1, 2, 4, 8, 16, 32, then 60.
    next_wait_ms_ = std::min(next_wait_ms_ * 2, longest_wait_ms);
}

bool PollLogic::ReconnectDue(long long now_ms)
{
    if (reconnect_at_ms_ == 0 || now_ms < reconnect_at_ms_)
        return false;
    reconnect_at_ms_ = 0;
    return true;
}

void PollLogic::EndKeepAlive()
{
    armed_ = 0;
    reconnect_at_ms_ = 0;
    running_since_ms_ = 0;
}

} // namespace hvc::gui
