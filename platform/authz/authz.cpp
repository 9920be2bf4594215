#include "platform/authz/authz.h"

#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string authority_dir()
{
    return macos_path("/var/db/hvcauth");
}

std::string form_path(const unsigned char* form)
{
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (size_t i = 0; i < AUTHZ_EXTERNAL_FORM_SIZE; ++i) {
        name += hex[form[i] >> 4];
        name += hex[form[i] & 15];
    }
    return authority_dir() + "/" + name;
}

bool in_admin_group(uid_t uid)
{
    if (uid == 0)
        return true;
    const passwd* pw = getpwuid(uid);
    if (pw == nullptr)
        return false;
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

} // namespace

extern "C" int authz_create_external_form(unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE])
{
    if (form == nullptr)
        return AUTHZ_INTERNAL;
    mkdir(macos_path("/var").c_str(), 0755);
    mkdir(macos_path("/var/db").c_str(), 0755);
    if (mkdir(authority_dir().c_str(), 01777) == 0)
        chmod(authority_dir().c_str(), 01777);
    if (getrandom(form, AUTHZ_EXTERNAL_FORM_SIZE, 0) != AUTHZ_EXTERNAL_FORM_SIZE)
        return AUTHZ_INTERNAL;
    const int fd = open(form_path(form).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return AUTHZ_INTERNAL;
    close(fd);
    return AUTHZ_SUCCESS;
}

extern "C" int authz_copy_right(const unsigned char* form, size_t form_len, const char* right)
{
    if (form == nullptr || form_len != AUTHZ_EXTERNAL_FORM_SIZE || right == nullptr)
        return AUTHZ_INVALID_REF;
    struct stat dir {};
    // The folder must be the authority's: owned by root and sticky, so that
    // nobody can put a file under another user's name.
    if (lstat(authority_dir().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != 0 ||
        ((dir.st_mode & S_IWOTH) != 0 && (dir.st_mode & S_ISVTX) == 0))
        return AUTHZ_INVALID_REF;
    struct stat st {};
    if (lstat(form_path(form).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return AUTHZ_INVALID_REF;
    if (std::strcmp(right, AUTHZ_RIGHT_ADMIN) != 0)
        return AUTHZ_DENIED;
    return in_admin_group(st.st_uid) ? AUTHZ_SUCCESS : AUTHZ_DENIED;
}

extern "C" int authz_free_external_form(const unsigned char form[AUTHZ_EXTERNAL_FORM_SIZE])
{
    if (form == nullptr)
        return AUTHZ_INVALID_REF;
    return unlink(form_path(form).c_str()) == 0 ? AUTHZ_SUCCESS : AUTHZ_INVALID_REF;
}
