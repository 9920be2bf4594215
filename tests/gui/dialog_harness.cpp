/*
 * Drives wxWidgets dialogs under X11 for the GUI tests. ModalScript keeps a queue of steps and,
 * while a dialog runs modally, a 25 ms timer hands the next step to its own one-shot timer, so a
 * step may open a nested modal loop while ticking goes on; a watchdog thread ends the process if
 * the dialog never returns. Input goes through wxUIActionSimulator or XTest calls resolved with
 * dlopen, and each is followed by a short settle in the event loop. MessageBoxCatcher records
 * message boxes in place of showing them, and the layout checks read control geometry, with
 * on-screen pixels fetched straight from the X root window.
 */
#include "dialog_harness.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace hvc_test {

namespace {

void EndShownModals()
{
    // Each modal dialog among the top-level windows is ended with wxID_CANCEL, so its ShowModal
    // returns.
    for (wxWindow *w : wxTopLevelWindows) {
        auto *dialog = dynamic_cast<wxDialog *>(w);
        if (dialog && dialog->IsModal())
            dialog->EndModal(wxID_CANCEL);
    }
}

std::string ClassName(const wxWindow *window)
{
    return wxString(window->GetClassInfo()->GetClassName()).utf8_string();
}

wxPoint Centre(const wxWindow *window)
{
    const wxRect r = window->GetScreenRect();
    return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
}

// Lets the toolkit take in what the X server passes on of the simulated
// input: until `done` holds (2 s at most), or else for a short while.
void Settle(const std::function<bool()> &done = nullptr)
{
    // With a condition: up to 400 rounds of yield plus 5 ms, about 2 s, returning as soon as it
    // holds; without one, 10 rounds, roughly 50 ms plus yield time.
    const int rounds = done ? 400 : 10;
    for (int i = 0; i < rounds; ++i) {
        if (done && done())
            return;
        // Yield(true) yields only if no yield is already in progress, so a settle called from
        // inside a yield does not nest.
        wxTheApp->Yield(true);
        wxMilliSleep(5);
    }
}

// Whether the screen shows dark pixels (text) inside the control.
bool HasInk(const wxWindow *control)
{
    const wxRect r = control->GetScreenRect();
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int dark = 0;
    // The rectangle is read from the root window, so the pixels are whatever is on screen there,
    // including anything covering the control.
    if (XImage *shot = XGetImage(display, DefaultRootWindow(display), r.x, r.y, r.width, r.height, AllPlanes,
                                 ZPixmap)) {
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x) {
                const unsigned long pixel = XGetPixel(shot, x, y);
                // Takes the pixel as red, green and blue bytes from bits 16, 8 and 0; a pixel
                // counts as dark only when all three are below 150.
                if (((pixel >> 16) & 0xff) < 150 && ((pixel >> 8) & 0xff) < 150 && (pixel & 0xff) < 150)
                    ++dark;
            }
        XDestroyImage(shot);
    }
    XCloseDisplay(display);
    // At least 3 dark pixels count as shown text.
    return dark >= 3;
}

} // namespace

ModalScript::ModalScript(std::vector<Step> steps) : steps_(steps.begin(), steps.end())
{
    // The script timer calls OnTick on each tick; steps run later from the separate timers OnTick
    // starts.
    timer_.Bind(wxEVT_TIMER, &ModalScript::OnTick, this);
}

ModalScript::~ModalScript()
{
    timer_.Stop();
}

int ModalScript::Run(wxDialog &dialog, std::chrono::milliseconds limit)
{
    // OnTick compares the clock with this deadline to fail and end the dialog when the steps take
    // too long.
    deadline_ = std::chrono::steady_clock::now() + limit;
    // A step stuck where no timer runs (a window the toolkit shows on its
    // own loop) cannot be ended from here: the run ends instead of hanging.
    std::mutex mutex;
    std::condition_variable finished;
    bool over = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits the limit plus 15 s, time for OnTick's own timeout to end the dialogs; if the
        // dialog has still not returned, _Exit ends the process with status 3 without running
        // destructors or atexit handlers.
        if (!finished.wait_for(lock, limit + std::chrono::seconds(15), [&] { return over; })) {
            fprintf(stderr, "modal script stuck past its deadline\n");
            std::_Exit(3);
        }
    });
    timer_.Start(25);
    const int result = dialog.ShowModal();
    timer_.Stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        over = true;
    }
    finished.notify_one();
    watchdog.join();
    // Stops one-shot timers that may not have fired yet, so no step runs after Run returns.
    for (auto &runner : runners_)
        runner->Stop();
    for (const Step &left : steps_)
        ADD_FAILURE() << "step not reached before the dialog ended: " << left.what;
    steps_.clear();
    return result;
}

void ModalScript::OnTick(wxTimerEvent &)
{
    // On timeout the remaining steps are dropped and every modal dialog is cancelled, so Run's
    // ShowModal returns and Run itself reports nothing left over.
    if (std::chrono::steady_clock::now() > deadline_ && !steps_.empty()) {
        ADD_FAILURE() << "timed out at step: " << steps_.front().what;
        steps_.clear();
        EndShownModals();
        return;
    }
    // starting_ stays set from scheduling a runner until RunStep begins, so two runners are never
    // waiting for the same step.
    if (steps_.empty() || starting_)
        return;
    // A step waits in the loop it runs in; the simulator yields inside that
    // loop, and a yield must not start the next step there. A nested modal
    // loop is a loop of its own, where the next step may run.
    wxEventLoopBase *loop = wxEventLoopBase::GetActive();
    if (!loop || loop->IsYielding())
        return;
    // A loop in which a step is still running, such as one it is waiting in, gets no new step; a
    // nested modal loop is not in the list, so the next step may start there.
    for (const void *busy : busyLoops_)
        if (busy == loop)
            return;
    // GLib does not run a timer's callback again while it is still running,
    // and a step that opens a modal window runs until that window ends: each
    // step gets a timer of its own, so this one keeps ticking meanwhile.
    starting_ = true;
    auto runner = std::make_unique<wxTimer>();
    runner->Bind(wxEVT_TIMER, [this](wxTimerEvent &) { RunStep(); });
    // Fires once after 1 ms; the runner is kept in runners_ so it lives until Run stops it.
    runner->StartOnce(1);
    runners_.push_back(std::move(runner));
}

void ModalScript::RunStep()
{
    starting_ = false;
    if (steps_.empty())
        return;
    // The step leaves the queue before it runs, so a tick inside a nested loop it opens moves on
    // to the next step instead of this one.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // The loop this step runs in is marked busy for exactly the span of step.run(), pushed before
    // and popped after.
    busyLoops_.push_back(wxEventLoopBase::GetActive());
    const bool done = step.run();
    busyLoops_.pop_back();
    // A step that reports not done goes back to the front and is tried again on a later tick, e.g.
    // a WaitFor whose condition is still false.
    if (!done)
        steps_.push_front(std::move(step));
}

Step Expect(std::string what, std::function<void()> check)
{
    // An Expect step is done after one run whatever the check found; failures come from the
    // check's own assertions.
    return {std::move(what), [check = std::move(check)] {
                check();
                return true;
            }};
}

Step WaitFor(std::string what, std::function<bool()> condition)
{
    // The condition is the step itself: it is retried on each tick until it returns true or the
    // deadline passes.
    return {std::move(what), std::move(condition)};
}


void Click(wxWindow *window)
{
    {
        wxUIActionSimulator sim;
        sim.MouseMove(Centre(window));
        // The pointer is moved to the control's centre before clicking, so the click lands on that
        // control.
        sim.MouseClick();
    }
    Settle();
}

void TypeInto(wxTextCtrl *field, const std::string &text)
{
    Click(field);
    {
        wxUIActionSimulator sim;
        // Control+A selects the field's whole content, so the text replaces it; an empty text is
        // entered as Delete on that selection.
        sim.Char('a', wxMOD_CONTROL);
        if (text.empty())
            sim.Char(WXK_DELETE);
        else
            sim.Text(text.c_str());
    }
    const wxString wanted = wxString::FromUTF8(text);
    // Waits up to about 2 s for the field to show exactly the text, then fails if it never did.
    Settle([&] { return field->GetValue() == wanted; });
    EXPECT_EQ(field->GetValue(), wanted) << "typing did not arrive";
}

void PressKey(int keycode, int modifiers)
{
    {
        wxUIActionSimulator sim;
        sim.Char(keycode, modifiers);
    }
    Settle();
}

namespace {

Window FindWindowTitled(Display *display, Window window, const std::string &title)
{
    char *name = nullptr;
    // Depth-first search of the X window tree: a window matches when its name equals title and it
    // is viewable, and the first match ends the search.
    if (XFetchName(display, window, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
                return window;
        }
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i)
            found = FindWindowTitled(display, children[i], title);
        // Both the fetched name and the child list are X allocations and are freed with XFree.
        if (children)
            XFree(children);
    }
    return found;
}

// XTest is loaded at run time: its development header is not installed.
using FakeKeyEventFn = int (*)(Display *, unsigned, int, unsigned long);

FakeKeyEventFn FakeKeyEvent()
{
    // Resolved once on first use and kept in a static; a missing library or symbol leaves it null,
    // and every later call then fails.
    static FakeKeyEventFn fn = [] {
        void *lib = dlopen("libXtst.so.6", RTLD_NOW);
        return lib ? reinterpret_cast<FakeKeyEventFn>(dlsym(lib, "XTestFakeKeyEvent")) : nullptr;
    }();
    return fn;
}

bool SendKey(KeySym keysym, bool shift, bool control)
{
    FakeKeyEventFn fake = FakeKeyEvent();
    Display *display = XOpenDisplay(nullptr);
    if (!fake || !display) {
        if (display)
            XCloseDisplay(display);
        return false;
    }
    // A keysym with no key on the current keyboard map gives keycode 0, which the return value
    // reports.
    const KeyCode code = XKeysymToKeycode(display, keysym);
    const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode controlCode = XKeysymToKeycode(display, XK_Control_L);
    // Modifiers go down before the key and come up after it, in reverse order, so the key event
    // carries them.
    if (control)
        fake(display, controlCode, True, CurrentTime);
    if (shift)
        fake(display, shiftCode, True, CurrentTime);
    fake(display, code, True, CurrentTime);
    fake(display, code, False, CurrentTime);
    if (shift)
        fake(display, shiftCode, False, CurrentTime);
    if (control)
        fake(display, controlCode, False, CurrentTime);
    // XSync makes the server take the fake events before the connection is closed.
    XSync(display, False);
    XCloseDisplay(display);
    Settle();
    return code != 0;
}

} // namespace

bool FocusWindowTitled(const std::string &title)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window window = FindWindowTitled(display, DefaultRootWindow(display), title);
    if (window) {
        // Focus is set directly by the X server; if the focused window goes away, focus reverts to
        // its parent.
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    Settle();
    return window != 0;
}

bool FakeKey(const char *keysym, bool control)
{
    // keysym is an X keysym name such as "Return", looked up with XStringToKeysym.
    return SendKey(XStringToKeysym(keysym), false, control);
}

bool FakeText(const std::string &text)
{
    // Each character in shifted sits at the same index as the character in plain on the same key,
    // e.g. '!' at 1 is sent as '1' with Shift held.
    static const std::string shifted = "~!@#$%^&*()_+|{}:\"<>?";
    static const std::string plain = "`1234567890-=\\[];',./";
    for (char c : text) {
        // An upper-case letter is sent with Shift held, while its own keysym picks the key.
        bool shift = isupper(static_cast<unsigned char>(c));
        size_t i = shifted.find(c);
        if (i != std::string::npos) {
            shift = true;
            c = plain[i];
        }
        // Latin-1 keysyms are the characters themselves.
        if (!SendKey(static_cast<KeySym>(static_cast<unsigned char>(c)), shift, false))
            return false;
    }
    return true;
}

MessageBoxCatcher::MessageBoxCatcher()
{
    Register();
}

MessageBoxCatcher::~MessageBoxCatcher()
{
    Unregister();
}

int MessageBoxCatcher::Enter(wxDialog *dialog)
{
    // Dialogs other than message boxes get wxID_NONE and are shown as usual; a message box is
    // recorded with its message, caption, style and parent, and wxID_OK is returned for it.
    auto *box = dynamic_cast<wxMessageDialogBase *>(dialog);
    if (!box)
        return wxID_NONE;
    boxes_.push_back({box->GetMessage(), box->GetCaption(), box->GetMessageDialogStyle(), dialog->GetParent()});
    return wxID_OK;
}

void MessageBoxCatcher::Exit(wxDialog *) {}

// Gives the recorded messages only, oldest first, and empties the record, so each call sees just
// the boxes since the last one.
std::vector<std::string> MessageBoxCatcher::Take()
{
    std::vector<std::string> out;
    for (const Box &b : boxes_)
        out.push_back(b.message.utf8_string());
    boxes_.clear();
    return out;
}

// Children are compared with specs in the order GetChildren gives them, top-level windows left
// out; a count mismatch stops the check before any indexing.
void ExpectControls(const wxWindow *window, const std::vector<ControlSpec> &specs)
{
    std::vector<const wxWindow *> controls;
    for (const wxWindow *child : window->GetChildren())
        if (!child->IsTopLevel())
            controls.push_back(child);
    ASSERT_EQ(controls.size(), specs.size()) << "number of controls";
    for (size_t i = 0; i < specs.size(); ++i) {
        const ControlSpec &s = specs[i];
        const wxWindow *c = controls[i];
        SCOPED_TRACE("control " + std::to_string(i + 1) + (s.label ? std::string(" \"") + s.label + "\"" : ""));
        EXPECT_TRUE(c->IsKindOf(s.kind)) << "is a " << ClassName(c);
        if (s.label) {
            // A text control is checked by its value, any other control by its label.
            const auto *text = dynamic_cast<const wxTextCtrl *>(c);
            EXPECT_EQ((text ? text->GetValue() : c->GetLabel()).utf8_string(), s.label);
        }
        // wxID_ANY in a spec means the control must carry a negative id, which the toolkit hands
        // out when none is given.
        if (s.id == wxID_ANY) {
            EXPECT_LT(c->GetId(), 0) << "an id the toolkit chose";
        } else {
            EXPECT_EQ(c->GetId(), s.id);
        }
        EXPECT_EQ(c->GetPosition(), wxPoint(s.x, s.y));
        // A width or height of -1 in a spec skips that dimension; the position is always compared
        // exactly.
        if (s.width != -1) {
            EXPECT_EQ(c->GetSize().x, s.width) << "width";
        }
        if (s.height != -1) {
            EXPECT_EQ(c->GetSize().y, s.height) << "height";
        }
    }
}

void ExpectNoOverlapOrClipping(const wxWindow *window, const std::vector<const wxWindow *> &hidden)
{
    // The client rectangle starts at 0,0, the origin that child positions from GetRect use.
    const wxRect client(window->GetClientSize());
    std::vector<const wxWindow *> controls;
    for (const wxWindow *child : window->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShown())
            continue;
        if (std::find(hidden.begin(), hidden.end(), child) != hidden.end())
            continue;
        controls.push_back(child);
    }
    for (size_t i = 0; i < controls.size(); ++i) {
        const wxWindow *c = controls[i];
        const wxRect r = c->GetRect();
        const std::string name = ClassName(c) + " \"" +
                                 c->GetLabel().utf8_string() + "\" at " + std::to_string(r.x) + "," +
                                 std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                                 std::to_string(r.height);
        EXPECT_TRUE(client.Contains(r)) << name << " reaches outside the client area " << client.width << "x"
                                        << client.height;
        for (size_t j = i + 1; j < controls.size(); ++j) {
            EXPECT_FALSE(r.Intersects(controls[j]->GetRect()))
                << name << " overlaps " << ClassName(controls[j]) << " \""
                << controls[j]->GetLabel().utf8_string() << "\"";
        }
        // Static texts and check boxes must be at least as large as their best size, or part of
        // the label is not drawn.
        if (dynamic_cast<const wxStaticText *>(c) || dynamic_cast<const wxCheckBox *>(c)) {
            const wxSize need = c->GetBestSize();
            EXPECT_LE(need.x, r.width) << name << " cuts its label";
            EXPECT_LE(need.y, r.height) << name << " cuts its label";
        }
        // A disabled control's text is drawn faint on purpose.
        if (c->IsShownOnScreen() && c->IsEnabled() && !c->GetLabel().empty() &&
            (dynamic_cast<const wxStaticText *>(c) || dynamic_cast<const wxButton *>(c) ||
             dynamic_cast<const wxCheckBox *>(c))) {
            EXPECT_TRUE(HasInk(c)) << name << " shows no text";
        }
    }
}

void ExpectFixedClientSize(const wxTopLevelWindow *window, const wxSize &client)
{
    EXPECT_EQ(window->GetClientSize(), client);
    // Minimum and maximum size equal to the current size mean the window cannot be resized.
    EXPECT_EQ(window->GetMinSize(), window->GetSize());
    EXPECT_EQ(window->GetMaxSize(), window->GetSize());
}

std::string SaveScreenshot(wxWindow *window, const std::string &name)
{
    // Ten rounds of repaint, yield and a 10 ms sleep let pending drawing reach the screen before
    // it is read.
    for (int i = 0; i < 10; ++i) {
        window->Update();
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
    // Files go under the build directory in tests/screenshots, created if missing, as name.png.
    const std::string dir = std::string(HVC_BUILD_DIR) + "/tests/screenshots";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name + ".png";
    // Straight from the X server: the toolkit's screen device keeps showing
    // what it read first.
    const wxRect r = window->GetScreenRect();
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        ADD_FAILURE() << "no X display for the screenshot";
        // The path is returned even when nothing was written; the recorded failure says why.
        return path;
    }
    XImage *shot = XGetImage(display, DefaultRootWindow(display), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (shot) {
        wxImage image(r.width, r.height);
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x) {
                const unsigned long pixel = XGetPixel(shot, x, y);
                image.SetRGB(x, y, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
            }
        XDestroyImage(shot);
        EXPECT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_PNG)) << path;
    } else {
        ADD_FAILURE() << "the X server gave no image of " << name;
    }
    XCloseDisplay(display);
    return path;
}

} // namespace hvc_test
