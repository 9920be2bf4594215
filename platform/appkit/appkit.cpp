/*
 * Implements the headless toolkit. Drawing calls record DrawOps into the graphics context current
 * on the calling thread, while views, controls and windows only change their state and report each
 * visible change through Application::trace. The shared Application's pump() polls the input
 * descriptor and the registered sources, cuts the input into lines and acts on them against the
 * key window. runModalForWindow nests runs on a stack that ends on a stop, a closed window or the
 * end of the input, and askAlertPanel reads its lines itself through readLine.
 * DistributedNotificationCenter hooks a distnote observer into the run loop as a source, and
 * Bundle derives its paths from /proc/self/exe.
 */
#include "platform/appkit/appkit.h"

#include "platform/distnote/distnote.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace appkit {

namespace {

// Each thread has its own current context. Contexts chain through previous_, so nested contexts
// form a stack.
thread_local GraphicsContext *current_context = nullptr;

std::string fmt_value(double v)
{
    char buf[64];
    // %g keeps traces short: 50 prints as "50" and 12.5 as "12.5".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

// ---- drawing ----

GraphicsContext::GraphicsContext() : previous_(current_context)
{
    current_context = this;
}

GraphicsContext::~GraphicsContext()
{
    // Brings back the context that was current at construction, so nested contexts must end in the
    // reverse order of their creation.
    current_context = previous_;
}

GraphicsContext *GraphicsContext::current()
{
    return current_context;
}

void GraphicsContext::push()
{
    // The SaveState op lets the recorded ops mirror the nesting; depth() counts the states saved
    // here.
    saved_.push_back(state_);
    ops_.push_back({DrawOp::Kind::SaveState});
}

void GraphicsContext::pop()
{
    // A pop with nothing saved leaves the state as it is but still records a RestoreState.
    if (!saved_.empty()) {
        state_ = saved_.back();
        saved_.pop_back();
    }
    ops_.push_back({DrawOp::Kind::RestoreState});
}

void GraphicsContext::saveGraphicsState()
{
    // Without a current context, this and the other drawing calls below do nothing.
    if (current_context)
        current_context->push();
}

void GraphicsContext::restoreGraphicsState()
{
    if (current_context)
        current_context->pop();
}

void Color::set() const
{
    // Only the state changes; each later fill or stroke copies the colour into its op.
    if (current_context)
        current_context->state().color = *this;
}

void BezierPath::stroke() const
{
    if (current_context) {
        auto &st = current_context->state();
        // The op takes the colour and line width the state holds at this moment; the end colour
        // and angle stay empty.
        current_context->record({DrawOp::Kind::Stroke, rect_, st.color, {}, 0, st.line_width});
    }
}

void Gradient::drawInBezierPath(const BezierPath &path, double angle) const
{
    // The gradient records the path's bounds, start_ as its colour and end_ as its end colour,
    // with a line width of 0.
    if (current_context)
        current_context->record({DrawOp::Kind::Gradient, path.bounds(), start_, end_, angle, 0});
}

void RectFill(Rect r)
{
    if (current_context)
        current_context->record({DrawOp::Kind::Fill, r, current_context->state().color, {}, 0, 0});
}

// ---- views and controls ----

void View::trace(const std::string &what) const
{
    // Only named views report; an unnamed view changes without a trace line.
    if (!name_.empty())
        Application::shared().trace(name_ + " " + what);
}

void View::setHidden(bool hidden)
{
    // Only a real change is traced, so setting the same value twice gives one line; setEnabled,
    // the animation calls and the window's show and hide follow the same rule.
    if (hidden_ != hidden) {
        hidden_ = hidden;
        trace(hidden ? "hidden" : "shown");
    }
}

void Control::setEnabled(bool enabled)
{
    if (enabled_ != enabled) {
        enabled_ = enabled;
        trace(enabled ? "enabled" : "disabled");
    }
}

void Button::setTitle(std::string title)
{
    title_ = std::move(title);
    // The title is traced on every call, even when it is unchanged.
    trace("title: " + title_);
}

bool Button::performClick()
{
    // A disabled or hidden button refuses the click without running its action; an enabled button
    // with no action still counts as clicked.
    if (!isEnabled() || isHidden())
        return false;
    if (action_)
        action_(this);
    return true;
}

void TextField::setStringValue(std::string text)
{
    text_ = std::move(text);
    // A secure field traces one '*' per byte, which shows the length but not the text.
    trace("text: " + (secure_ ? std::string(text_.size(), '*') : text_));
}

void TextField::userEdit(std::string text)
{
    // text was moved into the field, so the callback gets the stored text_.
    setStringValue(std::move(text));
    if (on_edit_)
        on_edit_(text_);
}

void TextView::setString(std::string text)
{
    text_ = std::move(text);
    trace("text: " + text_);
}

void ProgressIndicator::setDoubleValue(double value)
{
    // The value is clamped to 0..100 before it is stored and traced: 150 becomes 100 and -5
    // becomes 0.
    value_ = std::clamp(value, minValue(), maxValue());
    trace("value: " + fmt_value(value_));
}

void ProgressIndicator::startAnimation(void *)
{
    if (!animating_) {
        animating_ = true;
        trace("animating");
    }
}

void ProgressIndicator::stopAnimation(void *)
{
    if (animating_) {
        animating_ = false;
        trace("stopped");
    }
}

// ---- windows ----

Window::Window(std::string title) : title_(std::move(title)) {}

Window::~Window()
{
    // Clearing the main window pointer means mainWindow() no longer returns a destroyed window.
    auto &app = Application::shared();
    if (app.mainWindow() == this)
        app.setMainWindow(nullptr);
}

void Window::setTitle(std::string title)
{
    title_ = std::move(title);
    Application::shared().trace("window title: " + title_);
}

void Window::makeKeyAndOrderFront()
{
    if (!visible_) {
        visible_ = true;
        Application::shared().trace("window shown: " + title_);
    }
}

void Window::orderOut()
{
    if (visible_) {
        visible_ = false;
        Application::shared().trace("window hidden: " + title_);
    }
}

void Window::close()
{
    // The window is hidden first; the application then stops any modal run on it and may
    // terminate.
    orderOut();
    Application::shared().windowClosed(this);
}

View *Window::find(std::string_view name) const
{
    // With duplicate names, the view added first wins.
    for (const auto &v : views_)
        if (v->name() == name)
            return v.get();
    return nullptr;
}

Button *Window::buttonTitled(std::string_view title) const
{
    // The title must match exactly. Hidden buttons are found too, but performClick refuses them.
    for (const auto &v : views_)
        if (auto *b = dynamic_cast<Button *>(v.get()); b && b->title() == title)
            return b;
    return nullptr;
}

// ---- application ----

Application &Application::shared()
{
    static Application app;
    return app;
}

void Application::reset()
{
    delegate_ = nullptr;
    active_ = false;
    terminated_ = false;
    input_fd_ = -1;
    input_ended_ = false;
    input_buf_.clear();
    trace_ = nullptr;
    main_window_ = nullptr;
    modal_.clear();
    alerts_.clear();
    session_.clear();
}

void Application::activateIgnoringOtherApps(bool)
{
    active_ = true;
}

void Application::addSource(int fd, std::function<void()> on_readable)
{
    // Removing first keeps at most one callback per descriptor; a second add replaces the first.
    removeSource(fd);
    sources_.emplace_back(fd, std::move(on_readable));
}

void Application::removeSource(int fd)
{
    std::erase_if(sources_, [fd](const auto &s) { return s.first == fd; });
}

void Application::terminate()
{
    if (!terminated_) {
        terminated_ = true;
        trace("terminate");
    }
}

void Application::windowClosed(Window *w)
{
    // Every unstopped run on this window is aborted, including runs below the innermost one.
    for (auto &run : modal_)
        if (run.window == w && !run.stopped) {
            run.stopped = true;
            run.code = ModalResponseAbort;
        }
    if (w == main_window_ && delegate_ && delegate_->applicationShouldTerminateAfterLastWindowClosed())
        terminate();
}

bool Application::pump(int timeout_ms)
{
    // Lines already read are handled before waiting for more.
    if (input_buf_.find('\n') != std::string::npos)
        timeout_ms = 0;
    std::vector<pollfd> fds;
    // When input is watched it is always fds[0], which is why source polling starts at index 1
    // below.
    const bool want_input = input_fd_ >= 0 && !input_ended_;
    if (want_input)
        fds.push_back({input_fd_, POLLIN, 0});
    for (const auto &s : sources_)
        fds.push_back({s.first, POLLIN, 0});
    int n = 0;
    if (!fds.empty())
        n = ::poll(fds.data(), fds.size(), timeout_ms);
    else if (timeout_ms > 0)
        ::usleep(static_cast<useconds_t>(std::min(timeout_ms, 50)) * 1000);
    if (n > 0) {
        size_t i = 0;
        if (want_input) {
            // POLLHUP and POLLERR also lead to a read, so the end of the input shows up as read
            // returning 0 or an error.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t got = ::read(input_fd_, buf, sizeof buf);
                if (got > 0)
                    input_buf_.append(buf, static_cast<size_t>(got));
                else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                    input_ended_ = true;
            }
            i = 1;
        }
        // Sources may remove themselves while running; look them up by fd.
        for (; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto it = std::find_if(sources_.begin(), sources_.end(),
                                   [&](const auto &s) { return s.first == fds[i].fd; });
            if (it != sources_.end()) {
                // The callback is copied before it runs, so a source that removes itself does not
                // destroy the function while it is running.
                auto cb = it->second;
                cb();
            }
        }
    }
    // A line that ends the current modal run returns first, so the lines
    // behind it go to whatever runs next.
    for (size_t nl; !terminated_ && (nl = input_buf_.find('\n')) != std::string::npos;) {
        std::string line = input_buf_.substr(0, nl);
        input_buf_.erase(0, nl + 1);
        // Input with CRLF line ends gives the same lines as input with LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        handleLine(line);
        if (!modal_.empty() && modal_.back().stopped)
            break;
    }
    // Without an input nobody can act on a modal window any more.
    return input_fd_ >= 0 && !(input_ended_ && input_buf_.find('\n') == std::string::npos);
}

void Application::handleLine(const std::string &line)
{
    const size_t sp = line.find(' ');
    // The verb is the text up to the first space. For "type user a b" the verb is "type", the
    // field is "user" and the text is "a b"; a bare "type user" clears the field.
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    Window *key = keyWindow();
    if (verb == "quit") {
        terminate();
    } else if (verb == "close") {
        // With no key window, close does nothing.
        if (key)
            key->close();
    } else if (verb == "click") {
        Button *b = key ? key->buttonTitled(rest) : nullptr;
        // A missing, disabled or hidden button is reported rather than ignored silently.
        if (!b || !b->performClick())
            trace("no enabled button: " + rest);
    } else if (verb == "type") {
        const size_t sp2 = rest.find(' ');
        const std::string field = rest.substr(0, sp2);
        const std::string text = sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1);
        auto *f = key ? dynamic_cast<TextField *>(key->find(field)) : nullptr;
        // A disabled field takes no edit and is reported as "no field".
        if (f && f->isEnabled())
            f->userEdit(text);
        else
            trace("no field: " + field);
    } else if (!verb.empty()) {
        trace("unknown action: " + line);
    }
}

std::optional<std::string> Application::readLine(int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A buffered line is returned even when the input has ended or the time is already up.
        if (const size_t nl = input_buf_.find('\n'); nl != std::string::npos) {
            std::string line = input_buf_.substr(0, nl);
            input_buf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (input_fd_ < 0 || input_ended_)
            return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd pfd{input_fd_, POLLIN, 0};
        // A poll that times out or fails goes round again, and the deadline check ends the wait.
        if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) <= 0)
            continue;
        char buf[4096];
        const ssize_t got = ::read(input_fd_, buf, sizeof buf);
        if (got > 0)
            input_buf_.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            input_ended_ = true;
    }
}

int Application::run()
{
    while (!terminated_) {
        // With no input set, pump returns false on its first pass, so run() ends at once.
        if (!pump(1000)) {
            terminate();
            break;
        }
    }
    return 0;
}

long Application::runModalForWindow(Window &w)
{
    modal_.push_back({&w});
    // Nested runs push and pop above this one and may reallocate modal_, so the run is kept as an
    // index, not a reference.
    const size_t me = modal_.size() - 1;
    w.makeKeyAndOrderFront();
    while (!modal_[me].stopped && !terminated_) {
        // The end of the input aborts the run unless a line handled in the same pass had already
        // stopped it.
        if (!pump(1000) && !modal_[me].stopped) {
            modal_[me].stopped = true;
            modal_[me].code = ModalResponseAbort;
        }
    }
    // A run left only because of terminate() reports ModalResponseAbort.
    long code = modal_[me].stopped ? modal_[me].code : ModalResponseAbort;
    // Drops this run and anything still above it.
    modal_.resize(me);
    return code;
}

void Application::stopModalWithCode(long code)
{
    // Only the innermost run is stopped, and the first stop's code is kept.
    if (!modal_.empty() && !modal_.back().stopped) {
        modal_.back().stopped = true;
        modal_.back().code = code;
    }
}

bool Application::runUntil(const std::function<bool()> &done, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // Pumping in slices of at most 50 ms rechecks done() often; pump's result is ignored, so
        // an ended input does not end the wait. A 120 ms timeout pumps roughly 50, 50 and 20 ms.
        pump(static_cast<int>(std::min<long long>(left, 50)));
    }
    return true;
}

long Application::runAlertPanel(AlertStyle style, std::string title, std::string message, std::string default_button,
                                std::string alternate_button, std::string other_button)
{
    AlertRecord rec{style, std::move(title), std::move(message), {}};
    // Empty titles are dropped, so buttons keeps only the given ones in their order.
    for (auto *b : {&default_button, &alternate_button, &other_button})
        if (!b->empty())
            rec.buttons.push_back(*b);
    std::string line = "alert: " + rec.title;
    if (!rec.message.empty())
        line += " | " + rec.message;
    for (const auto &b : rec.buttons)
        line += " [" + b + "]";
    trace(line);
    // What was shown and answered is history a program may look at; only a
    // few of the last are held.
    if (alerts_.size() >= kAlertsHeld)
        alerts_.erase(alerts_.begin());
    alerts_.push_back(std::move(rec));
    // This panel never waits and always answers with the default button.
    return AlertDefaultReturn;
}

bool Application::attachSessionFromEnvironment()
{
    // The session is known by its descriptors' files, not their numbers,
    // which a later session may reuse.
    const char *named = std::getenv("HVC_APPKIT_SESSION");
    int in = -1, out = -1;
    char end = 0;
    struct stat in_st {}, out_st {};
    std::string wanted;
    // The scan must return exactly 2, so "3,4" is taken and "3,4x" (a third conversion) is not;
    // both descriptors must be open for fstat to succeed.
    if (named != nullptr && std::sscanf(named, "%d,%d%c", &in, &out, &end) == 2 && in >= 0 && out >= 0 &&
        ::fstat(in, &in_st) == 0 && ::fstat(out, &out_st) == 0)
        wanted = std::to_string(in) + ":" + std::to_string(in_st.st_dev) + ":" + std::to_string(in_st.st_ino) + "," +
                 std::to_string(out) + ":" + std::to_string(out_st.st_dev) + ":" + std::to_string(out_st.st_ino);
    // An unchanged value keeps the current attachment; when there is no session and none is named,
    // this returns false.
    if (wanted == session_)
        return !session_.empty();
    if (!session_.empty()) {
        // That session is over; its descriptors may be somebody else's now.
        session_.clear();
        setInput(-1);
        setTrace(nullptr);
    }
    if (wanted.empty())
        return false;
    session_ = wanted;
    setInput(in);
    // setInput clears only the buffer, so the end flag from an earlier input is reset here.
    input_ended_ = false;
    setTrace([out](const std::string &line) {
        const std::string text = line + "\n";
        // Partial writes continue and EINTR is retried; any other error or a zero-byte write drops
        // the rest of the line without a report.
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    });
    return true;
}

long Application::askAlertPanel(AlertStyle style, std::string title, std::string message, std::string default_button,
                                std::string alternate_button, std::string other_button, int timeout_ms)
{
    // A program's own input wins; a session named in the environment stands
    // in only for a process that has none (or took it from there before).
    if (input_fd_ < 0 || !session_.empty())
        attachSessionFromEnvironment();
    // An alert nobody can answer is not put up, and leaves nothing behind.
    if (input_fd_ < 0)
        return AlertNoAnswer;
    // Copies of the titles are made before they are moved into runAlertPanel, so clicks can still
    // be matched against them.
    const std::string buttons[] = {default_button, alternate_button, other_button};
    const long codes[] = {AlertDefaultReturn, AlertAlternateReturn, AlertOtherReturn};
    runAlertPanel(style, std::move(title), std::move(message), std::move(default_button), std::move(alternate_button),
                  std::move(other_button));
    // Held only while it is up.
    const size_t shown_at_index = alerts_.size() - 1;
    struct taken_down {
        std::vector<AlertRecord> &alerts;
        size_t index;
        ~taken_down()
        {
            // The guard on every return path removes the record; the size check keeps the erase in
            // range if alerts_ has shrunk meanwhile.
            if (index < alerts.size())
                alerts.erase(alerts.begin() + static_cast<std::ptrdiff_t>(index));
        }
    } down{alerts_, shown_at_index};
    // A click counts only once the alert has been seen: what was typed
    // before it came up, or in its first second, was meant for something
    // else.
    const auto shown = std::chrono::steady_clock::now();
    const auto end = shown + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // Once the time is used up, no read is attempted.
        const auto line = left > 0 ? readLine(static_cast<int>(left)) : std::nullopt;
        // "quit" only gives up on this alert; it does not terminate the application.
        if (!line || *line == "close" || *line == "quit")
            return AlertNoAnswer;
        // A click 400 ms after the alert appears is traced and ignored; the same click after 1000
        // ms counts.
        if (line->rfind("click ", 0) == 0 && std::chrono::steady_clock::now() - shown < kAlertSettleTime) {
            trace("not yet enabled: " + *line);
            continue;
        }
        if (line->rfind("click ", 0) == 0) {
            const std::string pressed = line->substr(6);
            // With the buttons "OK" and "Cancel", "click Cancel" returns AlertAlternateReturn;
            // empty titles never match, and the first of two equal titles wins.
            for (size_t i = 0; i < std::size(buttons); ++i)
                if (!buttons[i].empty() && buttons[i] == pressed)
                    return codes[i];
        }
        // Lines that are not clicks, such as "type", and clicks on unknown titles are reported
        // while the alert stays up.
        trace("no enabled button: " + *line);
    }
}

// ---- distributed notifications ----

struct DistributedNotificationCenter::Link {
    distnote::observer observer;
};

DistributedNotificationCenter &DistributedNotificationCenter::defaultCenter()
{
    static DistributedNotificationCenter center;
    return center;
}

bool DistributedNotificationCenter::addObserver(const void *owner, std::string name,
                                                std::function<void(const Notification &)> cb)
{
    // The entry is kept before the link is tried, so it survives a failed link and is served once
    // a later call succeeds.
    entries_.push_back({owner, std::move(name), std::move(cb)});
    // A link that could not be made is made again on the next call.
    if (!link_ || !link_->observer.ok()) {
        // A failed link is replaced rather than repaired.
        link_ = std::make_shared<Link>();
        if (link_->observer.ok()) {
            link_->observer.add({}, distnote::observer::identified_callback(
                                        [this](const std::string &n, const std::string &obj, pid_t sender, uid_t uid,
                                               std::uint64_t identity) {
                                            // Entries may change inside a callback; deliver to a snapshot.
                                            auto current = entries_;
                                            for (const auto &e : current)
                                                if (e.name.empty() || e.name == n)
                                                    e.cb({n, obj, sender, uid, identity});
                                        }));
            // The source holds only a weak pointer, so once removeObserver drops the link, a late
            // dispatch finds nothing.
            std::weak_ptr<Link> weak = link_;
            Application::shared().addSource(link_->observer.fd(), [weak] {
                if (auto l = weak.lock())
                    l->observer.dispatch();
            });
        }
    }
    return link_->observer.ok();
}

void DistributedNotificationCenter::removeObserver(const void *owner)
{
    std::erase_if(entries_, [owner](const Entry &e) { return e.owner == owner; });
    // When the last entry is removed, the source and the link go too; the next addObserver builds
    // them again.
    if (entries_.empty() && link_) {
        if (link_->observer.ok())
            Application::shared().removeSource(link_->observer.fd());
        link_.reset();
    }
}

void DistributedNotificationCenter::deliverPending()
{
    // Dispatches right away instead of waiting for the run loop to see the descriptor readable.
    if (link_)
        link_->observer.dispatch();
}

bool DistributedNotificationCenter::isObserving(const void *owner) const
{
    return std::any_of(entries_.begin(), entries_.end(), [owner](const Entry &e) { return e.owner == owner; });
}

void DistributedNotificationCenter::postNotificationName(std::string_view name, std::string_view object)
{
    // Posting does not go through the observer link, so it works even with no observers.
    distnote::post(name, object);
}

// ---- bundle ----

Bundle::Bundle()
{
    std::error_code ec;
    // If the link cannot be read, path_ stays empty.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return;
    const auto dir = exe.parent_path();
    // /opt/X.app/Contents/MacOS/X gives /opt/X.app, while /usr/bin/x gives /usr/bin.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents")
        path_ = dir.parent_path().parent_path().string();
    else
        path_ = dir.string();
}

Bundle &Bundle::mainBundle()
{
    static Bundle bundle;
    return bundle;
}

std::string Bundle::executablePath() const
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string programs = path_ + "/Contents/MacOS";
    if (!ec && exe.parent_path() == programs)
        return exe.string();
    // For the bundle /opt/X.app this gives /opt/X.app/Contents/MacOS/X.
    return programs + "/" + std::filesystem::path(path_).stem().string();
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type) const
{
    // An empty name, or one containing '/', gives nothing.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    // ("icon", "png") looks for <bundle>/Contents/Resources/icon.png.
    std::string path = path_ + "/Contents/Resources/" + std::string(name);
    if (!type.empty())
        path += "." + std::string(type);
    struct stat st;
    // stat checks only that something exists there; a directory also counts.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return path;
}

std::string Bundle::localizedString(std::string_view key, std::string_view value, std::string_view) const
{
    // No strings tables are shipped: the English key is the text.
    return std::string(value.empty() ? key : value);
}

} // namespace appkit
