#include "common/serv_api/antivirus/quarantine.h"

#include "common/log.h"
#include "io.h"
#include "engine/unique_fd.h"
#include "platform/fs/root_path.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

static_assert(sizeof(quart_hdr_t) == QUART_HDR_SIZE);
static_assert(offsetof(quart_hdr_t, checksum) == 12);
static_assert(offsetof(quart_hdr_t, one) == 32);
static_assert(offsetof(quart_hdr_t, path_len) == 44);
static_assert(offsetof(quart_hdr_t, uid) == 52);
static_assert(offsetof(quart_hdr_t, mode) == 60);
static_assert(offsetof(quart_hdr_t, reserved) == 62);

namespace {

constexpr unsigned char kMask = 0xA7;
constexpr size_t kBlock = 65536;
constexpr int kRestorePathSize = 1024;
constexpr int kRestoreDescSize = 128;
constexpr const char* kTag = "QUARANTINE";
// How much more a file may claim than it holds on disk (a file system's
// preallocation and small holes).
constexpr off_t kSparseSlack = off_t{1} << 20;
// What a quarantine copy leaves free on root's file system at least.
constexpr uint64_t kQuarantineReserve = uint64_t{64} << 20;
// How many files a quarantine copy leaves makeable on root's file system
// at least: small finds taken one after another use files, not bytes.
constexpr uint64_t kQuarantineInodeReserve = 1024;
// Names tried for a find whose common name has used every number.
constexpr int kOwnNameTries = 16;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct File {
    FILE* f;
    explicit File(FILE* file) : f(file) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File()
    {
        if (f)
            fclose(f);
    }
};

void scramble(unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] ^= kMask;
}

// Copies in to out block by block through the mask, no more than `limit`
// bytes; false on a read or write error.
bool copy_masked(int in, int out, uint64_t limit = UINT64_MAX)
{
    std::vector<unsigned char> buf(kBlock);
    while (limit > 0) {
        ssize_t n = read(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), limit)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        scramble(buf.data(), static_cast<size_t>(n));
        if (writen(out, buf.data(), static_cast<size_t>(n)) != 0)
            return false;
        limit -= static_cast<uint64_t>(n);
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `base` cut so that it and `suffix` make one name that fits a folder,
// never inside a UTF-8 sequence (a Mac file system takes only whole ones).
std::string fitted(const std::string& base, const std::string& suffix)
{
    size_t keep = std::min(base.size(), static_cast<size_t>(NAME_MAX) - suffix.size());
    if (keep < base.size())
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            --keep;
    return base.substr(0, keep) + suffix;
}

// Creates the quarantine file for `st`, found as `base`, in the folder
// qdir: "base.N" with the smallest free N below QUART_MAX_INDEX, the base
// cut to fit. When a common name has used every number, a name of its own
// (the file's inode and the time) is taken rather than leaving the find in
// place. The descriptor, and the name in `qname`; -1 on failure.
int create_quarantine_file(int qdir, const std::string& base, const struct stat& st, std::string& qname)
{
    auto create = [&](const std::string& suffix) {
        qname = fitted(base, suffix);
        return openat(qdir, qname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    for (int i = 0; i < QUART_MAX_INDEX; ++i) {
        const int fd = create("." + std::to_string(i));
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    const std::string own = "." + std::to_string(st.st_ino) + "-" + std::to_string(time(nullptr));
    for (int i = 0; i < kOwnNameTries; ++i) {
        const int fd = create(i == 0 ? own : own + "-" + std::to_string(i));
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Whether a component of `path` is "." or "..", or its last is empty: the
// walk to the file passes over them, but the path stored is the one given,
// and the restore puts a file back only under a name of its own.
bool has_dot_or_empty_name(std::string_view path)
{
    if (path.empty() || path.back() == '/')
        return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return true;
        start = end + 1;
    }
    return false;
}

std::string base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Where a restore writes: a name in a folder, created exclusively (never
// over an existing file), never through a link, and without set-user-ID or
// set-group-ID bits. A folder named by a path is reached by the walk of
// root_path.h: a restore runs as root for a user, and a link that user put
// on the way or at the name must not send root's write elsewhere.
struct destination {
    const char* folder = nullptr; // by path: the folder the file goes into, or its former folder when null
    int dirfd = -1;               // instead of a path
};

// `path` made absolute from the working folder; empty when it cannot be.
std::string absolute(const char* path)
{
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return "";
    return std::string(cwd) + "/" + path;
}

// The folder that holds `dest`, a file of `owner`'s, walked to as root acts
// for that owner (root_path.h): no link but root's own is followed, and no
// folder on the way is one someone other than root or the owner can change,
// so nobody else chooses where root writes. -1 when it cannot be reached so.
int walk_to_folder(const std::string& dest, uid_t owner, std::string& name)
{
    const std::string whole = absolute(dest.c_str());
    return whole.empty() ? -1 : hvc::walk_open_parent_of(owner, whole, name);
}

int restore(const char* qfile, const destination& to)
{
    if (!qfile)
        return -1;
    File f(std::fopen(qfile, "rbe"));
    if (!f.f)
        return -2;
    quart_hdr_t hdr;
    char path[kRestorePathSize];
    char desc[kRestoreDescSize];
    int rc = _get_hdr(f.f, &hdr, path, sizeof path, desc, sizeof desc);
    if (rc != 0 || !path[0])
        return rc;

    const std::string base = base_name(path);
    if (base.empty() || base == "." || base == "..")
        return -9;
    std::string dest = base;
    hvc::unique_fd walked;
    if (to.dirfd < 0) {
        walked.reset(walk_to_folder(to.folder ? std::string(to.folder) + "/" + base : std::string(path), hdr.uid, dest));
        if (!walked)
            return -9;
    }
    const int dir = to.dirfd >= 0 ? to.dirfd : walked.get();
    // The content is read from the descriptor, past whatever the FILE buffered.
    if (lseek(fileno(f.f), static_cast<off_t>(hdr.hdr_len), SEEK_SET) < 0)
        return -5;
    Fd out(openat(dir, dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        return -9;
    if (!copy_masked(fileno(f.f), out.fd)) {
        unlinkat(dir, dest.c_str(), 0);
        return -10;
    }
    fchmod(out.fd, hdr.mode & 07777 & ~(S_ISUID | S_ISGID));
    if (fchown(out.fd, hdr.uid, hdr.gid) != 0) {
        // Only root may give a file away; a restore by its owner keeps the mode.
    }
    unlink(qfile);
    return 0;
}

}  // namespace

extern "C" {

uint16_t quart_checksum(const void* data, size_t len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] | (p[i + 1] << 8));
    if (i < len)
        sum += p[i];
    sum = (sum >> 16) + (sum & 0xffff);
    sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(~sum & 0xffff);
}

int quart_file(const char* folder, const char* path, const char* desc, char* out_name)
{
    if (!folder || !path || !path[0])
        return -1;
    // A relative name would be stored as given and put back relative to
    // wherever the restore runs.
    if (path[0] != '/') {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "quarantine: %s not taken: not an absolute path", path);
        return -1;
    }
    // Nothing is taken that the restore could not give back: it reads the
    // path and the description into buffers of a fixed size.
    std::string_view d = desc ? desc : "";
    if (std::strlen(path) >= kRestorePathSize || d.size() >= kRestoreDescSize) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "quarantine: %s not taken: its path or description is too long to restore",
                 path);
        return -1;
    }
    if (has_dot_or_empty_name(path)) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "quarantine: %s not taken: it does not end in the file's own name", path);
        return -1;
    }
    // Root only takes the file away, so the folders on the way may be any
    // user's: no link a user could have put is followed, the file is judged
    // on the descriptor copied from, and the name goes only while it names
    // that file.
    std::string name;
    hvc::unique_fd dir(hvc::walk_open_parent_to_take(path, name));
    if (!dir)
        return -1;
    // O_NONBLOCK: a FIFO at the name must not hold root until a writer comes.
    Fd in(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.fd < 0)
        return -1;
    struct stat st {}, named {};
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, st) ||
        named.st_uid != st.st_uid)
        return -1;
    // The copy is root's and kept until culled: a file holding far less
    // than it claims (a sparse one, made in a moment) would take its claimed
    // size of root's disk.
    if (st.st_size > static_cast<off_t>(st.st_blocks) * 512 + kSparseSlack) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "quarantine: %s not taken: it claims %lld bytes but holds %lld", path,
                 static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks) * 512);
        return -1;
    }

    // The copy is root's alone: it may hold what only root could read.
    hvc::unique_fd qdir(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!qdir)
        return -1;
    const uint64_t need = QUART_HDR_SIZE + std::strlen(path) + d.size() + static_cast<uint64_t>(st.st_size);
    struct statvfs fs {};
    if (fstatvfs(qdir.get(), &fs) != 0 ||
        static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < need + kQuarantineReserve) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "quarantine: %s not taken: %s would keep less than %llu bytes free", path,
                 folder, static_cast<unsigned long long>(kQuarantineReserve));
        return -1;
    }
    // A file system that counts no files (reports none in all) makes them
    // as long as it has bytes.
    if (fs.f_files != 0 && static_cast<uint64_t>(fs.f_favail) < 1 + kQuarantineInodeReserve) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "quarantine: %s not taken: %s would keep less than %llu files makeable", path,
                 folder, static_cast<unsigned long long>(kQuarantineInodeReserve));
        return -1;
    }
    std::string qname;
    Fd out(create_quarantine_file(qdir.get(), name, st, qname));
    if (out.fd < 0)
        return -1;

    // Every failure from here on removes the unfinished quarantine file and
    // leaves the original where it is.
    auto fail = [&] {
        unlinkat(qdir.get(), qname.c_str(), 0);
        return -1;
    };
    if (out_name) {
        // A name cut short could not be restored by.
        const int n = std::snprintf(out_name, 1024, "%s/%s", folder, qname.c_str());
        if (n < 0 || n >= 1024) {
            out_name[0] = '\0';
            return fail();
        }
    }

    size_t plen = std::strlen(path);
    quart_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.magic = QUART_MAGIC;
    hdr.version = QUART_VERSION;
    hdr.hdr_len = static_cast<uint32_t>(QUART_HDR_SIZE + plen + d.size());
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    hdr.year = static_cast<uint16_t>(tm.tm_year + 1900);
    hdr.month = static_cast<uint16_t>(tm.tm_mon + 1);
    hdr.wday = static_cast<uint16_t>(tm.tm_wday);
    hdr.mday = static_cast<uint16_t>(tm.tm_mday);
    hdr.hour = static_cast<uint16_t>(tm.tm_hour);
    hdr.minute = static_cast<uint16_t>(tm.tm_min);
    hdr.second = static_cast<uint16_t>(tm.tm_sec);
    hdr.one = 1;
    hdr.size_mod = static_cast<uint32_t>(16 + st.st_size % 16);
    hdr.path_len = static_cast<uint32_t>(plen);
    hdr.desc_len = static_cast<uint32_t>(d.size());
    hdr.uid = st.st_uid;
    hdr.gid = st.st_gid;
    hdr.mode = static_cast<uint16_t>(st.st_mode);

    std::string head(reinterpret_cast<const char*>(&hdr), sizeof hdr);
    head.append(path, plen).append(d);
    uint16_t sum = quart_checksum(head.data(), head.size());
    std::memcpy(head.data() + offsetof(quart_hdr_t, checksum), &sum, sizeof sum);

    if (writen(out.fd, head.data(), head.size()) != 0 ||
        !copy_masked(in.fd, out.fd, static_cast<uint64_t>(st.st_size)))
        return fail();
    // A file written to while it was copied would lose what was written
    // once its name goes: it stays, and the copy does not.
    struct stat after {};
    if (fstat(in.fd, &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "quarantine: %s not taken: it changed while it was copied", path);
        return fail();
    }
    // The name goes only while it still names the file that was copied: one
    // swapped in meanwhile stays, and so does the copy's original.
    if (fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, st) ||
        unlinkat(dir.get(), name.c_str(), 0) != 0)
        return fail();
    return 0;
}

int _get_hdr(FILE* f, quart_hdr_t* hdr, char* path, int path_size, char* desc, int desc_size)
{
    if (!f || !hdr || !path || !desc)
        return -1;
    if (std::fread(hdr, 1, sizeof *hdr, f) != sizeof *hdr)
        return -3;
    if (hdr->magic != QUART_MAGIC)
        return -8;
    if (path_size <= 0 || hdr->path_len >= static_cast<uint32_t>(path_size))
        return -4;
    if (std::fread(path, 1, hdr->path_len, f) != hdr->path_len)
        return -5;
    path[hdr->path_len] = '\0';
    if (desc_size <= 0 || hdr->desc_len >= static_cast<uint32_t>(desc_size))
        return -6;
    if (std::fread(desc, 1, hdr->desc_len, f) != hdr->desc_len)
        return -7;
    desc[hdr->desc_len] = '\0';
    return 0;
}

int quart_get_hdr(const char* qfile, quart_hdr_t* hdr, char* path, int path_size, char* desc, int desc_size)
{
    if (!qfile || !hdr || !path || !desc)
        return -1;
    File f(std::fopen(qfile, "rbe"));
    if (!f.f)
        return -2;
    return _get_hdr(f.f, hdr, path, path_size, desc, desc_size);
}

int quart_resotre_file(const char* qfile)
{
    return restore(qfile, destination{});
}

int quart_resotre_file2(const char* qfile, const char* folder)
{
    if (!folder)
        return -1;
    return restore(qfile, destination{folder, -1});
}

int quart_restore_at(const char* qfile, int dirfd)
{
    if (dirfd < 0)
        return -1;
    return restore(qfile, destination{nullptr, dirfd});
}

}  // extern "C"
