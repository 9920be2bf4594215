/*
 * Maps one fixed-size file shared by the suite's processes and keeps two tables in it: running
 * services by pid, and local ports by service. hvcc_get_shm maps the file once per process and
 * keeps the pointer; the writers go through writable_shm and return -1 when the file could only be
 * opened read-only. A slot whose serv_id is 0 is free, adding takes the first free slot, and
 * removing a service by pid also frees its ports.
 */
#include "common/hvc_shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fs/macos_root.h"
#include "unique_fd.h"

namespace {

// Serialises the first mapping; a failed mapping leaves the pointer null, so each later call tries
// again under the lock.
std::mutex glock_mmap;
std::atomic<hvc_shm_t *> mapping{nullptr};
// Stored by map_file before the pointer is published with release, so a thread that sees the
// pointer through the acquire load also sees this flag.
std::atomic<bool> mapped_writable{false};

// Written by root (the service controller and the VPN control daemon), read
// by every process of the suite.
constexpr mode_t shm_mode = 0644;

// The file is made once and only ever grown in place: peers keep it mapped,
// and a file unlinked and made anew under them would split them in two.
// A short file (left by a crash) is zeroed and sized where it is.
hvc::unique_fd open_file(const std::string &path, bool &writable)
{
    writable = true;
    // O_EXCL tells the creator apart from later openers; O_NOFOLLOW refuses a symbolic link at the
    // path.
    hvc::unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, shm_mode));
    if (fd) {
        // Sets the mode exactly, since the mode given to open is filtered by the process umask.
        fchmod(fd.get(), shm_mode);
        // On failure the created file stays short, and the next opener zeroes and sizes it.
        if (ftruncate(fd.get(), HVCC_SHM_SIZE) != 0)
            return hvc::unique_fd();
        return fd;
    }
    if (errno != EEXIST)
        return fd;
    fd.reset(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // A process refused write access falls back to a read-only mapping.
    if (!fd && (errno == EACCES || errno == EPERM)) {
        writable = false;
        fd.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

hvc_shm_t *map_file()
{
    const std::string path = macos_path(HVCC_SHM_FILE);
    bool writable = true;
    hvc::unique_fd fd = open_file(path, writable);
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    if (st.st_size < HVCC_SHM_SIZE) {
        static const char zeros[HVCC_SHM_SIZE] = {};
        // Only the bytes already present are zeroed, because growing the file fills the rest with
        // zeros; a 100-byte file gets 100 zero bytes, then is grown. A read-only opener cannot
        // repair a short file and fails.
        if (!writable || pwrite(fd.get(), zeros, static_cast<size_t>(st.st_size), 0) != st.st_size ||
            ftruncate(fd.get(), HVCC_SHM_SIZE) != 0)
            return nullptr;
        st.st_size = HVCC_SHM_SIZE;
    }
    // The mapping outlives the descriptor, which closes on return.
    void *addr = mmap(nullptr, static_cast<size_t>(st.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                      MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) {
        std::printf("Failed to map the file: %s\n", std::strerror(errno));
        return nullptr;
    }
    mapped_writable.store(writable, std::memory_order_relaxed);
    return static_cast<hvc_shm_t *>(addr);
}

// The mapping for the table writers; null when this process may only read.
hvc_shm_t *writable_shm()
{
    hvc_shm_t *shm = hvcc_get_shm();
    return shm != nullptr && mapped_writable.load(std::memory_order_relaxed) ? shm : nullptr;
}

} // namespace

extern "C" {

hvc_shm_t *hvcc_get_shm(void)
{
    if (hvc_shm_t *shm = mapping.load(std::memory_order_acquire))
        return shm;
    std::lock_guard g(glock_mmap);
    // Checked again under the lock, so two threads racing here map the file only once.
    hvc_shm_t *shm = mapping.load(std::memory_order_relaxed);
    if (shm == nullptr) {
        shm = map_file();
        mapping.store(shm, std::memory_order_release);
    }
    return shm;
}

int hvcshm_reset_running_serv_pids(void)
{
    hvc_shm_t *shm = writable_shm();
    if (shm == nullptr)
        return -1;
    std::memset(shm->running_servs, 0, sizeof shm->running_servs);
    std::memset(shm->local_ports, 0, sizeof shm->local_ports);
    return 0;
}

int hvcshm_add_running_serv(int serv_id, int pid)
{
    hvc_shm_t *shm = writable_shm();
    if (shm == nullptr)
        return -1;
    // Takes the first free slot without looking for the same service already listed; -2 when all
    // slots are taken.
    for (auto &entry : shm->running_servs) {
        if (entry.serv_id == 0) {
            entry.pid = pid;
            entry.serv_id = serv_id;
            return 0;
        }
    }
    return -2;
}

int hvcshm_del_running_serv_pid(int pid)
{
    hvc_shm_t *shm = writable_shm();
    if (shm == nullptr)
        return -1;
    for (auto &entry : shm->running_servs) {
        // Only the first entry with this pid is cleared, then every port entry carrying its
        // serv_id.
        if (entry.pid == pid && entry.serv_id != 0) {
            const int32_t serv_id = entry.serv_id;
            entry = hvc_shm_serv_t{};
            for (auto &port : shm->local_ports)
                if (port.serv_id == serv_id)
                    port = hvc_shm_port_t{};
            return 0;
        }
    }
    return -2;
}

int hvcshm_find_running_serv_pid(int pid)
{
    // Lookups work through a read-only mapping too.
    hvc_shm_t *shm = hvcc_get_shm();
    if (shm == nullptr)
        return -1;
    for (const auto &entry : shm->running_servs)
        if (entry.pid == pid && entry.serv_id != 0)
            return 0;
    return -2;
}

int hvcshm_find_running_serv_by_servid(int serv_id)
{
    hvc_shm_t *shm = hvcc_get_shm();
    if (shm == nullptr)
        return -1;
    for (const auto &entry : shm->running_servs)
        if (entry.serv_id == serv_id)
            return 0;
    return -2;
}

int hvcshm_add_local_port(int serv_id, int port, int port_key)
{
    hvc_shm_t *shm = writable_shm();
    if (shm == nullptr)
        return -1;
    for (auto &entry : shm->local_ports) {
        if (entry.serv_id == 0) {
            entry.port_key = port_key;
            entry.port = port;
            entry.serv_id = serv_id;
            return 0;
        }
    }
    return -2;  // the table is full: nothing was recorded
}

int hvcshm_is_hvc_port(int port, int port_key)
{
    hvc_shm_t *shm = hvcc_get_shm();
    if (shm == nullptr)
        return 0;
    // Both the port and its key must match a taken entry; no mapping reads as not a suite port.
    for (const auto &entry : shm->local_ports)
        if (entry.serv_id != 0 && entry.port == port && entry.port_key == port_key)
            return 1;
    return 0;
}

} // extern "C"
