// Stand-in for the suite's configuration tool. Run on a terminal by the
// import/export module, it speaks that module's side of the dialogue:
//
//   hxconfig -o import -m SECTIONS -f FILE -s file|network [-r] -D DATA
//   hxconfig -o export -m SECTIONS -f FILE [-p]
//
// Its configuration files are text: a first line "HXCONFIG 1", optionally
// "password <secret>", then settings "key=value". A protected file is
// imported only after its password was typed at the prompt "password: "
// (echo off, as a password prompt has it). An import records what it took
// in conf/hxconfig-imported under the macOS root; an export writes that
// record's settings to FILE. MACTOOLS_HXCONFIG_DELAY=<seconds> makes the
// tool stay silent that long before it finishes.
#include "platform/fs/macos_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kMagic = "HXCONFIG 1";
constexpr const char* kRecord = "/Library/Application Support/Quorvane/Halvicorder/conf/hxconfig-imported";

struct Args {
    std::string op, sections, file, source, data;
    bool replace = false, has_data = false, ask_password = false;
};

bool parse(int argc, char** argv, Args& a)
{
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (opt == "-o") {
            if (!value(a.op))
                return false;
        } else if (opt == "-m") {
            if (!value(a.sections))
                return false;
        } else if (opt == "-f") {
            if (!value(a.file))
                return false;
        } else if (opt == "-s") {
            if (!value(a.source))
                return false;
        } else if (opt == "-D") {
            if (!value(a.data))
                return false;
            a.has_data = true;
        } else if (opt == "-r") {
            a.replace = true;
        } else if (opt == "-p") {
            a.ask_password = true;
        } else if (!opt.empty()) {
            return false;
        }
    }
    return (a.op == "import" || a.op == "export") && !a.sections.empty() && !a.file.empty();
}

// "password: " alone, echo off while the answer is typed.
std::string ask_password()
{
    termios old {};
    bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::fputs("password: ", stdout);
    std::fflush(stdout);
    std::string answer;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n' && c != '\r')
        answer += c;
    if (tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return answer;
}

void pause_if_asked()
{
    if (const char* d = std::getenv("MACTOOLS_HXCONFIG_DELAY"))
        sleep(static_cast<unsigned>(std::atoi(d)));
}

int do_import(const Args& a)
{
    std::ifstream in(a.file);
    if (!in) {
        std::printf("Error: File does not exist: %s\n", a.file.c_str());
        return 2;
    }
    std::string line;
    if (!std::getline(in, line) || line != kMagic) {
        std::printf("Error importing configuration: unknown format\n");
        return 3;
    }
    std::vector<std::string> settings;
    std::string password;
    bool protected_file = false;
    while (std::getline(in, line)) {
        if (line.rfind("password ", 0) == 0) {
            protected_file = true;
            password = line.substr(9);
        } else if (!line.empty()) {
            settings.push_back(line);
        }
    }
    if (protected_file && ask_password() != password) {
        std::printf("Error importing configuration: wrong password\n");
        return 4;
    }
    pause_if_asked();
    std::ofstream rec(macos_path(kRecord), std::ios::trunc);
    rec << "sections=" << a.sections << '\n'
        << "source=" << a.source << '\n'
        << "replace=" << (a.replace ? 1 : 0) << '\n'
        << "data=" << (a.has_data ? a.data : std::string("<none>")) << '\n';
    for (const auto& s : settings)
        rec << s << '\n';
    std::printf("Imported %zu settings\n", settings.size());
    return 0;
}

int do_export(const Args& a)
{
    std::string password;
    if (a.ask_password)
        password = ask_password();
    pause_if_asked();
    std::ofstream out(a.file, std::ios::trunc);
    if (!out) {
        std::printf("Error exporting configuration\n");
        return 5;
    }
    out << kMagic << '\n';
    if (a.ask_password)
        out << "password " << password << '\n';
    out << "sections=" << a.sections << '\n';
    std::ifstream rec(macos_path(kRecord));
    for (std::string line; std::getline(rec, line);)
        if (line.find('=') != std::string::npos && line.rfind("sections=", 0) != 0)
            out << line << '\n';
    std::printf("Exported\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr, "usage: hxconfig -o import|export -m sections -f file ...\n");
        return 64;
    }
    return a.op == "import" ? do_import(a) : do_export(a);
}
