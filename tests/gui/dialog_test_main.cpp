// main() of the window suites: starts a private X server with a window
// manager, brings the toolkit up on it and makes every toolkit assertion a
// test failure instead of a blocking dialog.
#include "desktop.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The toolkit and its libraries keep caches for the life of the process.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
           "leak:libharfbuzz.so\nleak:libwx_\nleak:libX11.so\nleak:libatk\nleak:libgdk_pixbuf\n"
           "leak:libepoxy\nleak:libxkbcommon\nleak:libdbus\n";
}

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

void FailOnAssert(const wxString &file, int line, const wxString &func, const wxString &cond, const wxString &msg)
{
    ADD_FAILURE_AT(file.utf8_str(), line) << "toolkit assertion in " << func.utf8_string() << ": "
                                          << cond.utf8_string() << " " << msg.utf8_string();
}

} // namespace

int main(int argc, char **argv)
{
    // A fixed locale, so that what the locale's encoding can hold does not
    // depend on the machine (the toolkit takes Latin-1 for the C locale).
    // The toolkit reads the locale while the program loads, so the program
    // starts itself again with it.
    const char *lc_all = getenv("LC_ALL");
    if (!lc_all || strcmp(lc_all, "C") != 0) {
        setenv("LC_ALL", "C", 1);
        execv("/proc/self/exe", argv);
        perror("execv /proc/self/exe");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");
    // Windows get their frames from a window manager, as on a desktop.
    hvc_gui_test::Desktop desktop;
    if (!desktop.ok()) {
        fprintf(stderr, "%s\n", desktop.why().c_str());
        return 1;
    }
    const std::string display = desktop.display();
    setenv("DISPLAY", display.c_str(), 1);

    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        fprintf(stderr, "the toolkit did not start on %s\n", display.c_str());
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    wxInitAllImageHandlers();
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
