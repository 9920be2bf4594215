// A small headless model of the desktop toolkit the macOS uninstaller is
// written against: an application with a run loop, windows with buttons,
// text fields, text views and progress indicators, alert panels, the main
// bundle's resources, distributed notifications, and views whose drawing is
// recorded instead of rasterised.
//
// Nothing is painted. Every change a user could see is reported as one text
// line to the trace sink (the program prints it; tests read the state
// directly), and user actions arrive as text lines on the input descriptor:
//   click <button title>      press a button of the key window
//   type <field> [text]       set the text of the named field (empty: clear)
//   close                     close the key window
//   quit                      terminate the application
// The key window is the modal window while one runs, else the main window.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appkit {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool operator==(const Rect &) const = default;
};

// A calibrated grey level with its opacity.
struct Color {
    double white = 0;
    double alpha = 1.0;
    static Color calibratedWhite(double white, double alpha) { return {white, alpha}; }
    static Color black() { return {0.0, 1.0}; }
    // Makes this the colour of the next fill or stroke of the current context.
    void set() const;
    bool operator==(const Color &) const = default;
};

// One recorded drawing operation.
struct DrawOp {
    enum class Kind { SaveState, RestoreState, Gradient, Stroke, Fill };
    Kind kind;
    Rect rect{};
    Color color{};     // fill/stroke colour, or the gradient's start
    Color end_color{}; // gradient end
    double angle = 0;
    double line_width = 0;
};

// The drawing context views draw into. Creating one makes it current for
// its scope; it records every operation.
class GraphicsContext {
public:
    GraphicsContext();
    ~GraphicsContext();
    GraphicsContext(const GraphicsContext &) = delete;
    GraphicsContext &operator=(const GraphicsContext &) = delete;

    static GraphicsContext *current();
    static void saveGraphicsState();
    static void restoreGraphicsState();

    const std::vector<DrawOp> &ops() const { return ops_; }
    int depth() const { return static_cast<int>(saved_.size()); }

    struct State {
        Color color = Color::black();
        double line_width = 1.0;
    };
    State &state() { return state_; }
    void record(DrawOp op) { ops_.push_back(op); }
    void push();
    void pop();

private:
    GraphicsContext *previous_;
    std::vector<DrawOp> ops_;
    State state_;
    std::vector<State> saved_;
};

class BezierPath {
public:
    static BezierPath withRect(Rect r) { return BezierPath(r); }
    Rect bounds() const { return rect_; }
    // Strokes the outline in the current colour with the default line width.
    void stroke() const;

private:
    explicit BezierPath(Rect r) : rect_(r) {}
    Rect rect_;
};

class Gradient {
public:
    Gradient(Color start, Color end) : start_(start), end_(end) {}
    void drawInBezierPath(const BezierPath &path, double angle) const;

private:
    Color start_, end_;
};

// Fills the rectangle with the current colour.
void RectFill(Rect r);

class Window;

class View {
public:
    explicit View(Rect frame = {}, std::string name = {}) : frame_(frame), name_(std::move(name)) {}
    virtual ~View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    const std::string &name() const { return name_; }
    Rect frame() const { return frame_; }
    Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
    Window *window() const { return window_; }
    void setWindow(Window *w) { window_ = w; }

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);

    virtual void drawRect(Rect dirty) { (void)dirty; }
    // Draws the whole view into the current context.
    void display() { drawRect(bounds()); }

protected:
    void trace(const std::string &what) const;

private:
    Rect frame_;
    std::string name_;
    Window *window_ = nullptr;
    bool hidden_ = false;
};

class SplitView : public View {
public:
    using View::View;
    virtual Color dividerColor() const { return Color::calibratedWhite(0.5, 1.0); }
};

class Control : public View {
public:
    using View::View;
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);

private:
    bool enabled_ = true;
};

class Button : public Control {
public:
    Button(Rect frame, std::string name, std::string title) : Control(frame, std::move(name)), title_(std::move(title)) {}
    const std::string &title() const { return title_; }
    void setTitle(std::string title);
    void setAction(std::function<void(Button *)> action) { action_ = std::move(action); }
    // Runs the action when the button is enabled and visible; false otherwise.
    bool performClick();

private:
    std::string title_;
    std::function<void(Button *)> action_;
};

class TextField : public Control {
public:
    TextField(Rect frame, std::string name, std::string text = {}, bool secure = false)
        : Control(frame, std::move(name)), text_(std::move(text)), secure_(secure) {}
    const std::string &stringValue() const { return text_; }
    void setStringValue(std::string text);
    bool isSecure() const { return secure_; }
    const std::string &font() const { return font_; }
    void setFont(std::string font) { font_ = std::move(font); }
    // Called with the new text after the user edits the field (the value
    // binding of the field).
    void setOnEdit(std::function<void(const std::string &)> cb) { on_edit_ = std::move(cb); }
    void userEdit(std::string text);

private:
    std::string text_;
    bool secure_;
    std::string font_ = "System 13";
    std::function<void(const std::string &)> on_edit_;
};

class TextView : public View {
public:
    TextView(Rect frame, std::string name, std::string text = {}) : View(frame, std::move(name)), text_(std::move(text)) {}
    const std::string &string() const { return text_; }
    void setString(std::string text);
    const std::string &font() const { return font_; }
    void setFont(std::string font) { font_ = std::move(font); }

private:
    std::string text_;
    std::string font_ = "System 12";
};

class ProgressIndicator : public View {
public:
    ProgressIndicator(Rect frame, std::string name, bool indeterminate)
        : View(frame, std::move(name)), indeterminate_(indeterminate) {}
    double doubleValue() const { return value_; }
    void setDoubleValue(double value);
    double minValue() const { return 0; }
    double maxValue() const { return 100; }
    bool isIndeterminate() const { return indeterminate_; }
    bool isAnimating() const { return animating_; }
    void startAnimation(void *sender);
    void stopAnimation(void *sender);

private:
    bool indeterminate_;
    double value_ = 0;
    bool animating_ = false;
};

class Window {
public:
    explicit Window(std::string title);
    ~Window();
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    const std::string &title() const { return title_; }
    void setTitle(std::string title);
    bool isVisible() const { return visible_; }
    void makeKeyAndOrderFront();
    void orderOut();
    // The user closed the window.
    void close();

    // Takes ownership of the view and returns it.
    template <class V> V *add(std::unique_ptr<V> view)
    {
        V *raw = view.get();
        raw->setWindow(this);
        views_.push_back(std::move(view));
        return raw;
    }
    View *find(std::string_view name) const;
    Button *buttonTitled(std::string_view title) const;
    const std::vector<std::unique_ptr<View>> &views() const { return views_; }

private:
    std::string title_;
    bool visible_ = false;
    std::vector<std::unique_ptr<View>> views_;
};

struct Notification {
    std::string name;
    std::string object;
    // The posting process and its user, as the system knows them; 0 and -1
    // when unknown.
    pid_t sender = 0;
    uid_t sender_uid = static_cast<uid_t>(-1);
    // The very process that posted (distnote::process_identity of its
    // pidfd), which a later holder of its pid never shares; 0 when unknown.
    std::uint64_t sender_identity = 0;
};

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
};

enum AlertStyle { AlertWarning, AlertInformational, AlertCritical };

struct AlertRecord {
    AlertStyle style;
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
};

// Result codes of a modal run and of alert panels.
enum : long {
    ModalResponseStop = -1000,
    ModalResponseAbort = -1001,
    AlertDefaultReturn = 1,
    AlertAlternateReturn = 0,
    AlertOtherReturn = -1,
    // Nobody answered: no input to read, the input ended, or the time ran out.
    AlertNoAnswer = -2,
};

class Application {
public:
    static constexpr size_t kAlertsHeld = 32;
    static constexpr std::chrono::milliseconds kAlertSettleTime{1000};
    static Application &shared();

    ApplicationDelegate *delegate() const { return delegate_; }
    void setDelegate(ApplicationDelegate *d) { delegate_ = d; }
    void activateIgnoringOtherApps(bool ignore);
    bool isActive() const { return active_; }

    // Where user action lines come from (-1: none) and where visible changes
    // are reported.
    void setInput(int fd) { input_fd_ = fd; input_buf_.clear(); }
    void setTrace(std::function<void(const std::string &)> sink) { trace_ = std::move(sink); }
    void trace(const std::string &line) const
    {
        if (trace_)
            trace_(line);
    }

    // The next line of the input, for a dialog that asks outside the
    // windows (an administrator password); nothing when the input ends or
    // the time is up.
    std::optional<std::string> readLine(int timeout_ms);

    // Further descriptors the run loop watches, with what to do when one is
    // readable.
    void addSource(int fd, std::function<void()> on_readable);
    void removeSource(int fd);

    void setMainWindow(Window *w) { main_window_ = w; }
    Window *mainWindow() const { return main_window_; }
    Window *keyWindow() const { return modal_.empty() ? main_window_ : modal_.back().window; }

    // Runs until terminate() (or the end of the input); returns 0.
    int run();
    void terminate();
    bool isTerminated() const { return terminated_; }

    // Runs the window modally until stopModalWithCode(); the end of the input
    // aborts the run (ModalResponseAbort).
    long runModalForWindow(Window &w);
    void stopModalWithCode(long code);
    Window *modalWindow() const { return modal_.empty() ? nullptr : modal_.back().window; }

    // Pumps the run loop until done() holds or the time is up; for tests.
    bool runUntil(const std::function<bool()> &done, int timeout_ms);

    // An alert panel: recorded (the last kAlertsHeld), reported, and
    // answered with the default button.
    long runAlertPanel(AlertStyle style, std::string title, std::string message, std::string default_button,
                       std::string alternate_button = {}, std::string other_button = {});
    // An alert panel that waits for the user: recorded and reported like the
    // one above, then answered by a "click <button title>" line of the input
    // (AlertDefaultReturn, AlertAlternateReturn, AlertOtherReturn). Any other
    // line leaves it up; "close", the end of the input or the time running
    // out give AlertNoAnswer. A process nobody can answer (see
    // attachSessionFromEnvironment) gets AlertNoAnswer without an alert.
    // Its buttons take a click only once it has been up for
    // kAlertSettleTime; it is held in alerts() only while it is up.
    long askAlertPanel(AlertStyle style, std::string title, std::string message, std::string default_button,
                       std::string alternate_button, std::string other_button, int timeout_ms);
    // A process that set up no input of its own (a plug-in inside a browser)
    // shows its alerts on the desktop session it was started in:
    // HVC_APPKIT_SESSION="IN,OUT" names the descriptors on which that
    // session's user actions arrive and to which what the process shows is
    // written, one line each. False when there is no such session.
    bool attachSessionFromEnvironment();
    const std::vector<AlertRecord> &alerts() const { return alerts_; }
    void clearAlerts() { alerts_.clear(); }

    // Called by Window::close().
    void windowClosed(Window *w);

    // Back to the state of a fresh process (tests).
    void reset();

private:
    Application() = default;
    // One pass of the run loop: waits at most timeout_ms for input or a
    // source; returns false when the input has ended.
    bool pump(int timeout_ms);
    void handleLine(const std::string &line);

    struct ModalRun {
        Window *window;
        bool stopped = false;
        long code = 0;
    };
    ApplicationDelegate *delegate_ = nullptr;
    bool active_ = false;
    bool terminated_ = false;
    int input_fd_ = -1;
    bool input_ended_ = false;
    std::string input_buf_;
    std::function<void(const std::string &)> trace_;
    std::vector<std::pair<int, std::function<void()>>> sources_;
    Window *main_window_ = nullptr;
    std::vector<ModalRun> modal_;
    std::vector<AlertRecord> alerts_;
    // The session taken from the environment, as it was named there.
    std::string session_;
};

// Notifications between processes, delivered on the main thread by the
// application's run loop.
class DistributedNotificationCenter {
public:
    static DistributedNotificationCenter &defaultCenter();
    // Observes the name from any sender (an empty name: everything). False
    // when nothing can be heard for now (no socket could be made); the
    // entry stays, and a later call tries again.
    bool addObserver(const void *owner, std::string name, std::function<void(const Notification &)> cb);
    void removeObserver(const void *owner);
    void postNotificationName(std::string_view name, std::string_view object);
    bool isObserving(const void *owner) const;
    // Delivers now what has arrived and waits for the run loop (a bounded
    // number at a time), so that what a process posted before an event is
    // seen before the event is acted on.
    void deliverPending();

private:
    DistributedNotificationCenter() = default;
    struct Entry {
        const void *owner;
        std::string name;
        std::function<void(const Notification &)> cb;
    };
    std::vector<Entry> entries_;
    struct Link;
    std::shared_ptr<Link> link_;
};

// The application bundle: <bundle>/Contents/Resources holds the resources.
class Bundle {
public:
    static Bundle &mainBundle();
    // The folder X.app when the program runs as X.app/Contents/MacOS/X,
    // else the program's own folder, unless set.
    const std::string &bundlePath() const { return path_; }
    void setBundlePath(std::string path) { path_ = std::move(path); }
    // The bundle's program: the running program when it lies in the
    // bundle's Contents/MacOS, else Contents/MacOS/X of the bundle X.app.
    std::string executablePath() const;
    // The resource's path when the file exists; an empty type means the
    // name as it stands.
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
    // The text of the key in the strings table, or the key itself (or the
    // value, when one is given) when the table has none.
    std::string localizedString(std::string_view key, std::string_view value, std::string_view table) const;

private:
    Bundle();
    std::string path_;
};

// Localized text of the default table, as the uninstaller looks texts up.
inline std::string LocalizedString(std::string_view key)
{
    return Bundle::mainBundle().localizedString(key, "", "");
}

} // namespace appkit
