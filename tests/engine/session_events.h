// Records what a session hands to its callbacks, in arrival order, as
// "status:TEXT", "notice:TEXT", "button:TEXT", "down:CODE", "prompt:TEXT",
// "config:TEXT", "flag"; and answers prompts with a test-given function.
#pragma once

#include "session.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hvc_test {

// Collects what a session's callbacks deliver into one mutex-guarded list, so the session's thread
// can append while a test thread reads or waits. attach registers static trampolines. The four
// text callbacks share one function and tell themselves apart by a tag this object owns. The
// others get this object itself. Every trampoline goes through add, which appends and wakes all
// waiters, and wait_for and between scan the whole list from its start. The tags and this are
// handed over as raw pointers that die with the object.
class session_events {
public:
    // By default every prompt gets an empty string; prompt_cb sends back whatever this returns.
    std::function<std::string(const std::string &)> answer = [](const std::string &) { return std::string(); };

    void attach(sslvpn_session *s)
    {
        sslvpn_session_set_status_callback(s, text_cb, new_tag("status"));
        sslvpn_session_set_notice_callback(s, text_cb, new_tag("notice"));
        sslvpn_session_set_button_callback(s, text_cb, new_tag("button"));
        sslvpn_session_set_config_callback(s, text_cb, new_tag("config"));
        sslvpn_session_set_vpndown_callback(s, down_cb, this);
        sslvpn_session_set_flag_callback(s, flag_cb, this);
        sslvpn_session_set_prompt_callback(s, prompt_cb, this);
    }

    void add(std::string event)
    {
        {
            std::lock_guard lock(m_);
            events_.push_back(std::move(event));
        }
        // Notified after the lock is released, so woken waiters do not block on it straight away.
        cv_.notify_all();
    }

    std::vector<std::string> all() const
    {
        std::lock_guard lock(m_);
        return events_;
    }

    // Waits until `event` has arrived (counting from the start); false on time-out.
    bool wait_for(const std::string &event, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_);
        // The predicate rescans from the first event, so an event that arrived before this call
        // still counts.
        return cv_.wait_for(lock, limit, [&] {
            for (const auto &e : events_)
                if (e == event)
                    return true;
            return false;
        });
    }

    // The events from the first `from` on, up to and including the first `to`.
    std::vector<std::string> between(const std::string &from, const std::string &to) const
    {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        // Example: for events a,b,c,b with from "b" and to "b", the first b opens and closes the
        // range, giving just ["b"]. With no `from` the result is empty, and with no `to` after it
        // the result runs to the end.
        bool in = false;
        for (const auto &e : events_) {
            if (!in && e == from)
                in = true;
            if (in)
                out.push_back(e);
            if (in && e == to)
                break;
        }
        return out;
    }

    std::string dump() const
    {
        std::string text;
        // Copies through all(), so the lock is held only for the copy and not while formatting.
        for (const auto &e : all())
            text += "  " + e + "\n";
        return text;
    }

private:
    struct tag {
        session_events *self;
        std::string name;
    };

    void *new_tag(const char *name)
    {
        // unique_ptr keeps each tag's address fixed as tags_ grows, so pointers handed to the
        // session stay valid.
        tags_.push_back(std::make_unique<tag>(tag{this, name}));
        return tags_.back().get();
    }

    static int text_cb(void *data, const char *text)
    {
        auto *t = static_cast<tag *>(data);
        t->self->add(t->name + ":" + text);
        return 0;
    }
    static void down_cb(void *data, int code)
    {
        static_cast<session_events *>(data)->add("down:" + std::to_string(code));
    }
    static void flag_cb(void *data) { static_cast<session_events *>(data)->add("flag"); }
    static const char *prompt_cb(void *data, const char *prompt)
    {
        auto *self = static_cast<session_events *>(data);
        self->add(std::string("prompt:") + prompt);
        // Stored so the returned c_str pointer stays valid after return, until the next prompt
        // replaces it.
        self->last_answer_ = self->answer(prompt);
        return self->last_answer_.c_str();
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<std::unique_ptr<tag>> tags_;
    std::string last_answer_;
};

} // namespace hvc_test
