// Drives the headless application of the uninstaller's tests: user action
// lines go through a pipe that the application reads as its input, and
// everything the windows report is collected.
#pragma once

#include "platform/appkit/appkit.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace uninstall_test {

class UiDriver {
public:
    UiDriver()
    {
        auto &app = appkit::Application::shared();
        app.reset();
        if (::pipe(fds_) == 0)
            app.setInput(fds_[0]);
        app.setTrace([this](const std::string &line) { trace_.push_back(line); });
    }
    ~UiDriver()
    {
        auto &app = appkit::Application::shared();
        app.setInput(-1);
        app.setTrace(nullptr);
        end_input();
        if (fds_[0] >= 0)
            ::close(fds_[0]);
    }
    UiDriver(const UiDriver &) = delete;
    UiDriver &operator=(const UiDriver &) = delete;

    // Queues user actions, one per line.
    void act(const std::string &lines)
    {
        std::string text = lines;
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        ssize_t ignored = ::write(fds_[1], text.data(), text.size());
        (void)ignored;
    }
    // No more actions will come: a modal window then gives up.
    void end_input()
    {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }

    const std::vector<std::string> &trace() const { return trace_; }
    bool traced(const std::string &line) const
    {
        return std::find(trace_.begin(), trace_.end(), line) != trace_.end();
    }
    bool traced_prefix(const std::string &prefix) const
    {
        return std::any_of(trace_.begin(), trace_.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    }

private:
    int fds_[2] = {-1, -1};
    std::vector<std::string> trace_;
};

} // namespace uninstall_test
