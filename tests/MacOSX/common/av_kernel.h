// The AV kernel extension's stand-in (testbed/mactools/avkernd) as a child of
// a test: started at construction, ready once it has said so, ended with the
// object. It serves whatever macOS root the test process has set.
#pragma once

#include "common/serv_api/antivirus/av_kext.h"
#include "mactools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace hvc::test {

class AvKernel {
public:
    AvKernel()
    {
        int in[2], out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0) {
            close(in[0]), close(in[1]);
            return;
        }
        const std::string program = mactools_dir() + "/avkernd";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execl(program.c_str(), "avkernd", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        char buf[16] = {};
        ready_ = pid_ > 0 && read(out[0], buf, sizeof buf - 1) > 0 && std::strcmp(buf, "ready\n") == 0;
        close(out[0]);
    }
    ~AvKernel()
    {
        if (stdin_ >= 0)
            close(stdin_);  // ends it
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    AvKernel(const AvKernel &) = delete;
    AvKernel &operator=(const AvKernel &) = delete;

    bool ready() const { return ready_; }

    // The do-not-scan list as the AV library prints it, or "rc N".
    static std::string trusted()
    {
        testing::internal::CaptureStdout();
        const int rc = av_print_trust_proc();
        const std::string text = testing::internal::GetCapturedStdout();
        return rc == 0 ? text : "rc " + std::to_string(rc);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
};

}  // namespace hvc::test
