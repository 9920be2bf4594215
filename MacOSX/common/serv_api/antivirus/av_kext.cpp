/*
 * Opens a control socket to the AV kernel extension by name and exchanges socket options with it:
 * one to bypass scanning for the caller, and three to add, remove or list trusted process IDs.
 * Every call except the bypass opens its own connection and closes it on return.
 */
#include "common/serv_api/antivirus/av_kext.h"

#include "platform/kernctl/kernctl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static_assert(sizeof(avkern_trust_entry_t) == 12);

namespace {

// Closes the control connection on every way out of a call.
struct CtlFd {
    // Connects on construction; a failed connect leaves -1, which the destructor skips.
    int fd = avkern_ctl_connect();
    ~CtlFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

extern "C" {

int avkern_ctl_connect(void)
{
    int fd = kernctl_socket();
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    kernctl_info_t info {};
    std::snprintf(info.ctl_name, sizeof info.ctl_name, "%s", AVKERN_CTL_NAME);
    if (kernctl_getinfo(fd, &info) != 0) {
        perror("ioctl");
        close(fd);
        return -1;
    }
    if (kernctl_connect(fd, &info, 0) != 0) {
        perror("connect");
        close(fd);
        return -1;
    }
    return fd;
}

int av_bypass_scan(void)
{
    int fd = avkern_ctl_connect();
    if (fd < 0)
        return -1;
    if (kernctl_setopt(fd, AVKERN_OPT_BYPASS, nullptr, 0) != 0) {
        // errno is kept across close so the caller sees why the option failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int av_add_trust_proc(pid_t pid)
{
    CtlFd ctl;
    if (ctl.fd < 0)
        return -1;
    int32_t v = pid;
    return kernctl_setopt(ctl.fd, AVKERN_OPT_ADD_TRUST, &v, sizeof v);
}

int av_del_trust_proc(pid_t pid)
{
    CtlFd ctl;
    if (ctl.fd < 0)
        return -1;
    int32_t v = pid;
    // Unlike the add, a failure here is reported as -2 rather than the raw result.
    return kernctl_setopt(ctl.fd, AVKERN_OPT_DEL_TRUST, &v, sizeof v) == 0 ? 0 : -2;
}

int av_print_trust_proc(void)
{
    CtlFd ctl;
    if (ctl.fd < 0)
        return -1;
    avkern_trust_entry_t list[AVKERN_TRUST_MAX];
    std::memset(list, 0, sizeof list);
    // getopt shrinks len to the bytes returned, which sets how many entries are read; slots with
    // pid 0 are skipped.
    socklen_t len = sizeof list;
    if (kernctl_getopt(ctl.fd, AVKERN_OPT_GET_TRUST, list, &len) != 0)
        return -2;
    size_t n = len / sizeof list[0];
    for (size_t i = 0; i < n; ++i)
        if (list[i].pid != 0)
            std::printf("pid %u, unit: %u, rm_ondisconnect: %d\n", list[i].pid, list[i].unit,
                        list[i].rm_ondisconnect);
    std::fflush(stdout);
    return 0;
}

}  // extern "C"
