// A desktop for running the real halvicordersslvpn in tests: an X server
// (Xvfb, optionally inside a network namespace so that a program there
// reaches it), the openbox window manager, simulated input through
// xdotool, screenshots of whole windows with their frames, and the program
// itself started in a private /tmp from an installation folder of its own.
#pragma once

#include "engine/temp_files.h"
#include "private_tmp.h"
#include "support/command.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <wx/image.h>
#include <wx/init.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace hvc_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started program, stopped (SIGKILL) and reaped when the object goes.
class Child {
public:
    Child() = default;
    // `prepare` runs in the child before exec (it must be async-signal-safe
    // in spirit: no allocation). Standard output and error go to `log`.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log,
          const std::function<bool()> &prepare = {})
    {
        std::vector<char *> args, envp;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            const int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            signal(SIGPIPE, SIG_DFL);
            if (prepare && !prepare()) {
                dprintf(2, "cannot prepare the child: %s\n", strerror(errno));
                _exit(126);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (out >= 0)
            close(out);
    }
    Child(Child &&o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
    Child &operator=(Child &&o) noexcept
    {
        std::swap(pid_, o.pid_);
        std::swap(status_, o.status_);
        return *this;
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    void signal_it(int sig)
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    // The exit status, -2 when killed by a signal, -1 when still running
    // at the end of the wait.
    int wait_exit(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// Waits until `done` holds; false when the time ran out.
inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class Desktop {
public:
    // netns: the network namespace the X server runs in ("" for this one);
    // programs in that namespace reach it without the socket file.
    explicit Desktop(const std::string &netns = "") : netns_(netns)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_t pid = fork();
        if (pid == 0) {
            if (!netns.empty() && !enter_netns(netns.c_str()))
                _exit(126);
            dup2(fds[1], 3);
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        xvfb_ = pid;
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 30000) == 1) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            why_ = "Xvfb gave no display number within 30 s";
            return;
        }
        display_ = ":" + number;
        wm_log_ = fs::temp_directory_path() / ("hvc-openbox-" + std::to_string(getpid()) + number + ".log");
        const std::string ns = netns_;
        // openbox is up once it has claimed the screen. On a busy machine
        // that takes seconds, and an openbox that gave up meanwhile is
        // started again.
        int starts = 0;
        ok_ = eventually(
            [&] {
                if (!wm_.running() && starts < 3) {
                    ++starts;
                    wm_ = Child({"/usr/bin/openbox", "--sm-disable"},
                                {"DISPLAY=" + display_, "HOME=/root", "PATH=/usr/bin:/bin"}, wm_log_,
                                [ns] { return ns.empty() || enter_netns(ns.c_str()); });
                }
                return has_wm();
            },
            30s);
        if (!ok_) {
            std::ifstream in(wm_log_);
            why_ = "openbox did not claim the screen of " + display_ + " within 30 s (started " +
                   std::to_string(starts) + " times); its log:\n" +
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }

    ~Desktop()
    {
        wm_ = Child();
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            if (!eventually([&] { return waitpid(xvfb_, nullptr, WNOHANG) == xvfb_; }, 5s)) {
                kill(xvfb_, SIGKILL);
                waitpid(xvfb_, nullptr, 0);
            }
        }
        std::error_code ec;
        fs::remove(wm_log_, ec);
    }

    bool ok() const { return ok_; }
    // Why the desktop is not there, when it is not.
    std::string why() const { return "no X server with a window manager: " + why_; }
    const std::string &display() const { return display_; }

    hvc::test::command_result run(std::vector<std::string> argv, int timeout_ms = 10000) const
    {
        if (argv[0] == "xdotool")
            argv[0] = "/usr/bin/xdotool";
        std::vector<std::string> env{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string ns = netns_;
        return hvc::test::run_command(argv, {}, timeout_ms, envp.data(), [ns] {
            if (!ns.empty() && !enter_netns(ns.c_str()))
                _exit(126);
        });
    }

    // Visible windows whose title matches the regular expression.
    std::vector<unsigned long> windows(const std::string &title) const
    {
        auto r = run({"xdotool", "search", "--onlyvisible", "--name", title});
        std::vector<unsigned long> out;
        std::istringstream in(r.out);
        for (unsigned long w; in >> w;)
            out.push_back(w);
        return out;
    }

    // The first visible window with that exact title; 0 when none came.
    unsigned long wait_window(const std::string &title, std::chrono::milliseconds limit = 20s) const
    {
        unsigned long found = 0;
        eventually(
            [&] {
                auto w = windows("^" + escaped(title) + "$");
                found = w.empty() ? 0 : w.front();
                return found != 0;
            },
            limit);
        if (found)
            std::this_thread::sleep_for(300ms); // let it draw
        return found;
    }

    bool wait_gone(unsigned long window, std::chrono::milliseconds limit = 20s) const
    {
        return eventually(
            [&] {
                auto r = run({"xdotool", "getwindowname", std::to_string(window)});
                if (r.status != 0)
                    return true;
                const std::string title = r.out.substr(0, r.out.size() - 1);
                return run({"xdotool", "search", "--onlyvisible", "--name", "^" + escaped(title) + "$"})
                           .out.find(std::to_string(window)) == std::string::npos;
            },
            limit);
    }

    // Where the window's client area is on the screen, and its size (from
    // the server: xdotool's answer is off by the frame under some managers).
    WindowGeometry geometry(unsigned long window) const
    {
        WindowGeometry g;
        Display *d = open_display();
        if (!d)
            return g;
        XWindowAttributes a{};
        Window child = 0;
        if (XGetWindowAttributes(d, window, &a) &&
            XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child)) {
            g.width = a.width;
            g.height = a.height;
        }
        XCloseDisplay(d);
        return g;
    }

    // Clicks at a point of the window's client area, from its top left.
    void click(unsigned long window, int x, int y) const
    {
        const WindowGeometry g = geometry(window);
        run({"xdotool", "mousemove", "--sync", std::to_string(g.x + x), std::to_string(g.y + y)});
        run({"xdotool", "click", "1"});
        std::this_thread::sleep_for(150ms);
    }

    void type(const std::string &text) const
    {
        run({"xdotool", "type", "--delay", "20", text});
        std::this_thread::sleep_for(100ms);
    }

    void key(const std::string &keys) const
    {
        run({"xdotool", "key", keys});
        std::this_thread::sleep_for(150ms);
    }

    // Replaces the text of the field whose top left is at (x, y).
    void fill(unsigned long window, int x, int y, const std::string &text) const
    {
        click(window, x + 10, y + 10);
        key("ctrl+a");
        key("BackSpace");
        if (!text.empty())
            type(text);
    }

    void activate(unsigned long window) const
    {
        run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
        std::this_thread::sleep_for(150ms);
    }

    // The pixels of a part of the client area, to compare two moments.
    std::string pixels(unsigned long window, int x, int y, int width, int height) const
    {
        const WindowGeometry g = geometry(window);
        std::string out;
        with_image(g.x + x, g.y + y, width, height, [&](XImage *image) {
            for (int j = 0; j < height; ++j)
                for (int i = 0; i < width; ++i)
                    out += std::to_string(XGetPixel(image, i, j)) + ",";
        });
        return out;
    }

    // Saves the window with the window manager's frame around it as
    // <build>/tests/screenshots/<name>.png; the path.
    std::string screenshot(unsigned long window, const std::string &name) const
    {
        const std::string dir = std::string(HVC_BUILD_DIR) + "/tests/screenshots";
        fs::create_directories(dir);
        const std::string path = dir + "/" + name + ".png";
        WindowGeometry frame = frame_geometry(window);
        bool saved = false;
        with_image(frame.x, frame.y, frame.width, frame.height, [&](XImage *shot) {
            static wxInitializer toolkit_base;
            if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
                wxImage::AddHandler(new wxPNGHandler);
            wxImage image(frame.width, frame.height);
            for (int y = 0; y < frame.height; ++y)
                for (int x = 0; x < frame.width; ++x) {
                    const unsigned long p = XGetPixel(shot, x, y);
                    image.SetRGB(x, y, (p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff);
                }
            saved = image.SaveFile(path, wxBITMAP_TYPE_PNG);
        });
        EXPECT_TRUE(saved) << path;
        return path;
    }

private:
    // A connection made from the server's network namespace: clients reach
    // it by its abstract socket there, which no other server shares (the
    // socket files in /tmp are not to be trusted across namespaces).
    Display *open_display() const
    {
        if (netns_.empty())
            return XOpenDisplay(display_.c_str());
        const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (here < 0 || !enter_netns(netns_.c_str())) {
            if (here >= 0)
                close(here);
            return nullptr;
        }
        Display *d = XOpenDisplay(display_.c_str());
        if (setns(here, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "cannot return to the test's network namespace";
        close(here);
        return d;
    }

    // A title as a regular expression that matches only itself.
    static std::string escaped(const std::string &text)
    {
        std::string out;
        for (char c : text) {
            if (std::strchr(".^$|()[]{}*+?\\", c))
                out += '\\';
            out += c;
        }
        return out;
    }

    bool has_wm() const
    {
        auto r = run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
        return r.status == 0 && r.out.find("window id") != std::string::npos;
    }

    // The window manager's frame around a client window: the child of the
    // root that holds it.
    WindowGeometry frame_geometry(unsigned long window) const
    {
        WindowGeometry g = geometry(window);
        Display *d = open_display();
        if (!d)
            return g;
        Window w = window, root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        while (XQueryTree(d, w, &root, &parent, &children, &n)) {
            if (children)
                XFree(children);
            if (parent == root || parent == 0)
                break;
            w = parent;
        }
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, w, &a))
            g = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        XCloseDisplay(d);
        return g;
    }

    void with_image(int x, int y, int width, int height, const std::function<void(XImage *)> &use) const
    {
        Display *d = open_display();
        ASSERT_TRUE(d) << "no X display " << display_;
        XImage *image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image) {
            use(image);
            XDestroyImage(image);
        } else {
            ADD_FAILURE() << "no image of " << width << "x" << height << " at " << x << "," << y;
        }
        XCloseDisplay(d);
    }

    std::string netns_;
    std::string why_;
    pid_t xvfb_ = -1;
    std::string display_;
    std::string wm_log_;
    Child wm_;
    bool ok_ = false;
};

// An installation of the client of its own: the program (a link to the
// build's), its helper folder with a set-user-ID copy of subproc and the
// files the engine needs, and a home folder; under the build folder, since
// the program's /tmp is a private one. Only root enters it (the program
// runs as root), and the set-user-ID copy goes on every way out, also when
// the rest is kept for a look after a failure.
class Installation {
public:
    explicit Installation(const std::string &tag)
    {
        std::string base = std::string(HVC_BUILD_DIR) + "/tests/gui-e2e";
        fs::create_directories(base);
        base += "/" + tag + "-XXXXXX";
        if (!mkdtemp(base.data()))
            return;
        dir_ = base;
        chmod(dir_.c_str(), 0700);
        fs::create_directories(helper());
        fs::create_directories(home());
        fs::create_symlink(HVC_BIN_DIR "/halvicordersslvpn", program());
        for (const char *name : {"subproc", "subproc.conf", "zantisslclient.crt", "zantisslclient.key",
                                 "zantisslcacert.pem"}) {
            std::error_code ec;
            fs::copy_file(std::string(HVC_HELPER_DIR) + "/" + name, helper() + "/" + name, ec);
        }
        chmod((helper() + "/subproc").c_str(), 04755);
        // Its own state folder: the build's would keep other tests' tunnels
        // and this one's from running side by side.
        std::string conf;
        {
            std::ifstream in(helper() + "/subproc.conf");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("state_dir", 0) != 0)
                    conf += line + "\n";
        }
        std::ofstream(helper() + "/subproc.conf", std::ios::trunc) << conf << "state_dir = " << dir_ << "/state\n";
        std::ofstream(helper() + "/config") << "loglevel=1\n";
    }
    ~Installation()
    {
        std::error_code ec;
        if (!dir_.empty())
            fs::remove(helper() + "/subproc", ec);
        if (!::testing::Test::HasFailure())
            fs::remove_all(dir_, ec);
        else if (!dir_.empty())
            std::cerr << "installation kept in " << dir_ << "\n";
    }

    const std::string &dir() const { return dir_; }
    std::string program() const { return dir_ + "/halvicordersslvpn"; }
    std::string helper() const { return dir_ + "/helper"; }
    std::string home() const { return dir_ + "/home"; }
    std::string store() const { return home() + "/.hvcsslvpnhistory"; }
    std::string log() const { return dir_ + "/program.log"; }

    // The program's environment on that desktop; `extra` adds to it.
    std::vector<std::string> env(const Desktop &desktop, const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> e{"DISPLAY=" + desktop.display(),
                                   "HOME=" + home(),
                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                   "LC_ALL=C.UTF-8",
                                   "NO_AT_BRIDGE=1",
                                   "GDK_BACKEND=x11",
                                   "GSETTINGS_BACKEND=memory",
                                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // Starts the program in a private /tmp (in the network namespace `netns`
    // when given); `share_tmp_with` runs it in the /tmp of an instance that
    // runs already.
    Child start(const Desktop &desktop, const std::string &netns = "", const std::vector<std::string> &extra_env = {},
                pid_t share_tmp_with = 0) const
    {
        char ns_path[256] = "";
        if (share_tmp_with > 0)
            snprintf(ns_path, sizeof ns_path, "/proc/%d/ns/mnt", share_tmp_with);
        const std::string ns = netns;
        return Child({program()}, env(desktop, extra_env), log(), [ns, ns_path] {
            if (!ns.empty() && !enter_netns(ns.c_str()))
                return false;
            if (ns_path[0]) {
                const int fd = open(ns_path, O_RDONLY | O_CLOEXEC);
                return fd >= 0 && setns(fd, CLONE_NEWNS) == 0;
            }
            return enter_private_tmp() && (ns.empty() || use_netns_etc(ns.c_str()));
        });
    }

private:
    std::string dir_;
};

} // namespace hvc_gui_test
