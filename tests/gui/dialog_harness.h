// Running the client's dialogs for real in tests: a private X server, the
// toolkit started on it, modal dialogs driven by simulated mouse and keyboard
// input, refusal boxes caught as they open, layout checks and screenshots.
#pragma once

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hvc_test {

// One step of a script: returns true when done, false to be tried again on
// the next tick (a wait).
struct Step {
    std::string what;
    std::function<bool()> run;
};

// Shows a dialog modally while its steps run, one per tick of a timer. The
// timer keeps firing inside nested modal loops, so a step may open another
// modal window (a click on "+") and the following steps drive that one.
class ModalScript {
public:
    explicit ModalScript(std::vector<Step> steps);
    ~ModalScript();

    // ShowModal's result. Steps left when the dialog ends, or a deadline
    // passed, fail the test; at the deadline every shown modal dialog is ended.
    int Run(wxDialog &dialog, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void OnTick(wxTimerEvent &event);
    void RunStep();

    wxTimer timer_;
    std::vector<std::unique_ptr<wxTimer>> runners_;
    bool starting_ = false;
    std::deque<Step> steps_;
    std::vector<const void *> busyLoops_;
    std::chrono::steady_clock::time_point deadline_;
};

// A step that passes `check` when it holds.
Step Expect(std::string what, std::function<void()> check);
// A step that waits until `condition` holds.
Step WaitFor(std::string what, std::function<bool()> condition);

// Simulated input through the X server.
void Click(wxWindow *window);
// Clicks into the field, selects what it holds and types `text` over it
// (an empty text erases the field).
void TypeInto(wxTextCtrl *field, const std::string &text);
void PressKey(int keycode, int modifiers = 0);

// Keyboard input for a window the toolkit shows without listing it (the GTK
// file chooser): the X window with that title gets the focus, then the keys.
// False when no such window is on screen or XTest is missing.
bool FocusWindowTitled(const std::string &title);
// Keys by X keysym name ("Return", "l"), Control held when `control`.
bool FakeKey(const char *keysym, bool control = false);
// Printable ASCII text, Shift held where a US keyboard needs it.
bool FakeText(const std::string &text);

// Catches the message boxes that open while it lives and answers them with OK
// without showing them; every other dialog is shown as usual.
class MessageBoxCatcher : public wxModalDialogHook {
public:
    struct Box {
        wxString message;
        wxString caption;
        long style;
        wxWindow *parent;
    };

    MessageBoxCatcher();
    ~MessageBoxCatcher() override;

    const std::vector<Box> &Boxes() const { return boxes_; }
    // The messages caught so far, and forgets them.
    std::vector<std::string> Take();

protected:
    int Enter(wxDialog *dialog) override;
    void Exit(wxDialog *dialog) override;

private:
    std::vector<Box> boxes_;
};

// What the layout of a window's controls must be, in creation order.
struct ControlSpec {
    const wxClassInfo *kind;
    const char *label;  // null: not compared
    int id;             // wxID_ANY: an id the toolkit chose
    int x, y, width, height;  // -1 width or height: the toolkit's default, not compared
};
void ExpectControls(const wxWindow *window, const std::vector<ControlSpec> &specs);

// No control overlaps another or reaches outside the client area, every
// label fits its control, and on screen each label shows its text; `hidden`
// lists controls meant to be out of view.
void ExpectNoOverlapOrClipping(const wxWindow *window, const std::vector<const wxWindow *> &hidden = {});

// The window cannot be resized and has `client` as its client size.
void ExpectFixedClientSize(const wxTopLevelWindow *window, const wxSize &client);

// Saves what the screen shows of the window to
// <build>/tests/screenshots/<name>.png and returns the path.
std::string SaveScreenshot(wxWindow *window, const std::string &name);

} // namespace hvc_test
