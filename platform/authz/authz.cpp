/*
 * Keeps authorization records as root-owned files in a root-only folder under the macOS root, each
 * named by the SHA-256 hex of a random external form that the caller keeps.
 * authz_issue_external_form, for root only, fills the form with random bytes and writes "uid
 * expiry" into a new record. authz_copy_right and authz_form_user hash the form to find its record
 * and delete it when expired; authz_copy_right also grants the admin right only to uid 0, to users
 * listed in the folder's "admins" file, or to members of the admin or wheel group.
 * authz_free_external_form deletes the record.
 */
#include "platform/authz/authz.h"

#include "engine/unique_fd.h"
#include "platform/commoncrypto/digest.h"
#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// Bounds the record's text both when it is written and when it is read back.
constexpr size_t record_max = 64;

std::string authority_dir()
{
    return macos_path("/var/db/hvcauth");
}

std::string record_name(const unsigned char* form)
{
    // Hashing gives a fixed-length hex name, so the form's raw bytes never become a path.
    return cc::sha256_hex(std::string_view(reinterpret_cast<const char*>(form), AUTHZ_EXTERNAL_FORM_SIZE));
}

// Declared ahead because in_admin_group calls listed_admin before its definition.
hvc::unique_fd open_authority();
bool listed_admin(uid_t uid);

bool in_admin_group(uid_t uid)
{
    if (uid == 0 || listed_admin(uid))
        return true;
    const passwd* pw = getpwuid(uid);
    if (pw == nullptr)
        return false;
    // A user counts through either group, as its primary group or by name in its member list.
    for (const char* name : {"admin", "wheel"}) {
        const group* gr = getgrnam(name);
        if (gr == nullptr)
            continue;
        if (gr->gr_gid == pw->pw_gid)
            return true;
        for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
            if (std::strcmp(*m, pw->pw_name) == 0)
                return true;
        }
    }
    return false;
}

// The authority's folder, opened without following a link, when it is
// root's and closed to everybody else.
hvc::unique_fd open_authority()
{
    hvc::unique_fd dir(open(authority_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0)
        return hvc::unique_fd();
    return dir;
}

// A file of the authority's folder that only root made and reads: a
// regular file of root with one link and no access for others.
hvc::unique_fd open_authority_file(int dir, const char* name)
{
    hvc::unique_fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // One link refuses a hard link to a file placed elsewhere. O_NONBLOCK keeps a FIFO from
    // blocking the open before it is rejected as not a regular file.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0)
        return hvc::unique_fd();
    return fd;
}

bool listed_admin(uid_t uid)
{
    hvc::unique_fd dir = open_authority();
    hvc::unique_fd fd = dir ? open_authority_file(dir.get(), "admins") : hvc::unique_fd();
    if (!fd)
        return false;
    char text[4096] = {};
    // Only one read of up to 4095 bytes is made; anything beyond that is ignored.
    const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // Whitespace-separated decimal uids: for "501\n502" and uid 502, 501 misses and parsing
    // resumes at "\n502". The loop ends at the first text that is not a number, or at the end.
    for (char* at = text;;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(at, &end, 10);
        if (end == at)
            return false;
        if (v == uid)
            return true;
        at = end;
    }
}

struct record {
    uid_t user = 0;
    long long until = 0;
};

// The record behind a form: a regular file of root with one link and no
// access for others, inside the authority's folder; an ended one is removed.
bool read_record(const unsigned char* form, size_t form_len, record& out)
{
    if (form == nullptr || form_len != AUTHZ_EXTERNAL_FORM_SIZE)
        return false;
    hvc::unique_fd dir = open_authority();
    if (!dir)
        return false;
    const std::string name = record_name(form);
    if (name.empty())
        return false;
    hvc::unique_fd fd = open_authority_file(dir.get(), name.c_str());
    if (!fd)
        return false;
    char text[record_max + 1] = {};
    const ssize_t n = read(fd.get(), text, record_max);
    if (n <= 0)
        return false;
    unsigned long user = 0;
    long long until = 0;
    // The record's text is "uid expiry", with the expiry in seconds since the epoch.
    if (std::sscanf(text, "%lu %lld", &user, &until) != 2)
        return false;
    // An expiry at or before now counts as ended: a record issued with lifetime 0 is removed on
    // its first read.
    if (until <= static_cast<long long>(time(nullptr))) {
        unlinkat(dir.get(), name.c_str(), 0);
        return false;
    }
    out.user = static_cast<uid_t>(user);
    out.until = until;
    return true;
}

} // namespace

extern "C" const char* authz_authority_dir(void)
{
    // thread_local keeps the returned pointer valid until the same thread calls again.
    static thread_local std::string dir;
    dir = authority_dir();
    return dir.c_str();
}

extern "C" int authz_issue_external_form(uid_t user, unsigned lifetime, unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE])
{
    if (form == nullptr)
        return AUTHZ_INTERNAL;
    // Only root issues forms; a non-root caller is refused before anything is created.
    if (geteuid() != 0)
        return AUTHZ_DENIED;
    // The mkdir results are ignored; open_authority's owner and mode check decides whether the
    // folder can be used.
    mkdir(macos_path("/var").c_str(), 0755);
    mkdir(macos_path("/var/db").c_str(), 0755);
    mkdir(authority_dir().c_str(), 0700);
    hvc::unique_fd dir = open_authority();
    if (!dir)
        return AUTHZ_INTERNAL;
    // The whole form must be filled from the random source; a short fill fails.
    if (getrandom(form, AUTHZ_EXTERNAL_FORM_SIZE, 0) != AUTHZ_EXTERNAL_FORM_SIZE)
        return AUTHZ_INTERNAL;
    const std::string name = record_name(form);
    if (name.empty())
        return AUTHZ_INTERNAL;
    // O_EXCL refuses to overwrite an existing record with the same name; the call fails instead.
    hvc::unique_fd fd(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return AUTHZ_INTERNAL;
    char text[record_max];
    const int len = std::snprintf(text, sizeof(text), "%lu %lld\n", static_cast<unsigned long>(user),
                                  static_cast<long long>(time(nullptr)) + lifetime);
    // A failed or short write removes the half-written record.
    if (len <= 0 || write(fd.get(), text, static_cast<size_t>(len)) != len) {
        unlinkat(dir.get(), name.c_str(), 0);
        return AUTHZ_INTERNAL;
    }
    return AUTHZ_SUCCESS;
}

extern "C" int authz_create_external_form(unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE])
{
    // The form is issued to the real user, with the default lifetime.
    return authz_issue_external_form(getuid(), AUTHZ_DEFAULT_LIFETIME, form);
}

extern "C" int authz_copy_right(const unsigned char* form, size_t form_len, const char* right)
{
    record r;
    if (right == nullptr || !read_record(form, form_len, r))
        return AUTHZ_INVALID_REF;
    // An unreadable or expired form gives AUTHZ_INVALID_REF before the right is compared; any
    // right other than AUTHZ_RIGHT_ADMIN is denied.
    if (std::strcmp(right, AUTHZ_RIGHT_ADMIN) != 0)
        return AUTHZ_DENIED;
    return in_admin_group(r.user) ? AUTHZ_SUCCESS : AUTHZ_DENIED;
}

extern "C" int authz_form_user(const unsigned char* form, size_t form_len, uid_t* user)
{
    record r;
    if (user == nullptr || !read_record(form, form_len, r))
        return AUTHZ_INVALID_REF;
    *user = r.user;
    return AUTHZ_SUCCESS;
}

extern "C" int authz_free_external_form(const unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE])
{
    if (form == nullptr)
        return AUTHZ_INVALID_REF;
    hvc::unique_fd dir = open_authority();
    if (!dir)
        return AUTHZ_INVALID_REF;
    // Removes whatever entry has the form's hash as its name, with no check of expiry or of the
    // record's owner.
    return unlinkat(dir.get(), record_name(form).c_str(), 0) == 0 ? AUTHZ_SUCCESS : AUTHZ_INVALID_REF;
}
