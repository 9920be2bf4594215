// The Uninstall program. Its window runs headless: what the window shows is
// printed line by line, and the user's actions are read from standard input
// ("click Uninstall", "type password <text>", "click OK", "quit"; see
// platform/appkit/appkit.h). The administrator name and password are asked
// on the same input when the removal tool is to be started.
#include "platform/appkit/appkit.h"
#include "platform/authorization/authorization.h"
#include "uninstall/app_controller.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kAnswerTimeoutMs = 5 * 60 * 1000;

std::optional<authz_exec::credentials> ask_administrator(const std::string &, const std::string &tool)
{
    auto &app = appkit::Application::shared();
    std::printf("authorization: %s wants to make changes. Administrator name (empty line cancels):\n", tool.c_str());
    std::fflush(stdout);
    auto name = app.readLine(kAnswerTimeoutMs);
    if (!name || name->empty())
        return std::nullopt;
    std::printf("authorization: password:\n");
    std::fflush(stdout);
    auto password = app.readLine(kAnswerTimeoutMs);
    if (!password)
        return std::nullopt;
    return authz_exec::credentials{*name, *password};
}

// The platform's application main: the application object, the main window
// layout, the run loop.
int ApplicationMain(int, char **)
{
    auto &app = appkit::Application::shared();
    app.setTrace([](const std::string &line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    app.setInput(STDIN_FILENO);
    authz_exec::set_agent(ask_administrator);
    MainWindowLayout layout = load_main_window();
    layout.window->makeKeyAndOrderFront();
    return app.run();
}

} // namespace

int main(int argc, char **argv)
{
    return ApplicationMain(argc, argv);
}
