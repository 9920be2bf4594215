#include "poll_logic.h"

#include <initializer_list>

namespace hvc::gui {

void ActionQueue::Push(PollAction action)
{
    if (size_ < capacity)
        slots_[size_++] = action;
}

void PollLogic::Autostart(bool autostart_on, bool server_filled, bool connect_enabled, ActionQueue &queue)
{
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

void PollLogic::Status(std::string_view status, int keepalive_setting, time_t now)
{
    if (status == "Tunnel running" && keepalive_setting == 1) {
        armed_ = 1;
        connect_time_ = now;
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
    out.stop = text.size() >= 1 && text.substr(1) == "Connect" && status_window_shown && armed_ == 0;
    return out;
}

void PollLogic::Down(int code, int keepalive_setting, ActionQueue &queue)
{
    if (code == 0)
        return;
    if (keepalive_setting == 1 && armed_ == 1) {
        armed_ = 0;
        queue.Push(PollAction::reconnect);
    } else {
        queue.Push(PollAction::stop);
    }
}

} // namespace hvc::gui
