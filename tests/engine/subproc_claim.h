// A standing tunnel claim in a private subproc state folder for the session
// of this test process and `user`, as command 2 would leave it: for tests
// of the later commands that must not change the machine's routes (command
// 2 adds a host route).
//
//   ASSERT_TRUE(hvc_test::seed_subproc_claim(h.state(), 0));
#pragma once

#include "temp_files.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace hvc_test {

inline bool seed_subproc_claim(const std::string &state_dir, uid_t user)
{
    std::string stat = read_file("/proc/self/stat");
    std::string boot = read_file("/proc/sys/kernel/random/boot_id");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || boot.empty())
        return false;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        rest >> field;
    while (!boot.empty() && boot.back() == '\n')
        boot.pop_back();
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    mkdir(state_dir.c_str(), 0700);
    write_file(state_dir + "/claim", "session " + std::to_string(user) + " " + std::to_string(getpid()) + " " +
                                         field + "\nboot " + boot + "\nsince " + std::to_string(now.tv_sec) +
                                         "\nns init\n");
    return chmod((state_dir + "/claim").c_str(), 0600) == 0;
}

}  // namespace hvc_test
