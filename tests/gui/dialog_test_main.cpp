// main() of the window suites: starts a private X server (Xvfb picks a free
// display itself), brings the toolkit up on it and makes every toolkit
// assertion a test failure instead of a blocking dialog.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

class Xvfb {
public:
    ~Xvfb()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // The display name, or empty when the server did not come up in time.
    std::string Start()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return "";
        pid_ = fork();
        if (pid_ == 0) {
            // Xvfb writes the display number it chose to descriptor 3.
            if (dup2(fds[1], 3) < 0)
                _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 15000) == 1) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        return number.empty() ? "" : ":" + number;
    }

private:
    pid_t pid_ = -1;
};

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
    Xvfb server;
    const std::string display = server.Start();
    if (display.empty()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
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
