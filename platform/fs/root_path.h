// Files named by someone else, as a program running as root meets them:
// whether a path is root's all the way up, and opening a path without
// letting a user's link or folder send root somewhere else.
//
//   int fd = hvc_walk_open(path, O_RDONLY | O_NONBLOCK, 0);   // checked by the caller with fstat
//   if (hvc_root_owned_path(bundle_exe)) ...                  // root's file in root's folders
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the file is a regular file of root that nobody else may write and
// every folder from its own up to "/" is root's and writable by nobody else
// (a sticky folder counts: others cannot rename or remove what root owns
// there). Links are not followed; 0 for anything else.
int hvc_root_owned_path(const char *path);

// Opens an absolute path by walking it from "/" one component at a time
// (openat with O_NOFOLLOW). A link is followed only when the link and the
// folder it stands in belong to root and nobody else can write that folder,
// as the system's own links (/tmp, /var, /etc on a Mac) are; any other link
// fails the walk with ELOOP. ".." goes back to the folder the walk came
// from, never above "/". The last component is opened with flags (always
// O_NOFOLLOW | O_CLOEXEC; mode with O_CREAT). -1 with errno on failure.
int hvc_walk_open(const char *path, int flags, mode_t mode);

// The same walk up to the path's last component, where every folder a name
// is looked up in on the way must also be one only root can change (root's
// and writable by nobody else, or sticky where the entry is root's; EPERM
// otherwise): the folder holding it, opened O_PATH | O_DIRECTORY, and its
// last component copied into name
// (NUL-terminated, at most size - 1 characters; a name that does not fit,
// "", "." or ".." fails with EINVAL). For acting on the entry itself with
// the *at calls (renameat, unlinkat, openat with O_NOFOLLOW). The folder
// returned, the one the entry is looked up in, is not checked: the caller
// judges it by its own rule.
int hvc_walk_open_parent(const char *path, char *name, size_t size);

// The same as hvc_walk_open_parent, but a link as the path's last component
// is followed under the walk's rule (and fails it with ELOOP otherwise): the
// folder that holds the file the path names, even when that file does not
// exist yet, and the file's name there. For a root that writes a file it
// must not be led to write elsewhere.
int hvc_walk_open_target_parent(const char *path, char *name, size_t size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

namespace hvc {

// The walk above for a process that is not root, to where a link of its own
// leads: links of root and of `owner` are followed where they stand in a
// folder only they can change, and every folder a name is looked up in must
// be one nobody else can change (root's or owner's and writable by nobody
// else; or sticky, and both it and the entry root's or owner's). The folder
// that holds the target (the last component followed too), opened O_PATH,
// and the target's name there in `name`; a relative path starts at the
// folder `from`, ".." above it goes to its real parent. -1 with errno on
// failure: ELOOP for a link not followed, EPERM for a folder others can
// change. The caller judges the last folder by its own rule.
int walk_open_target_parent_for(uid_t owner, int from, const std::string &path, std::string &name);

// The same walk up to the path's last component, which is not followed:
// the folder that holds the entry the path names, and the entry's name
// there. For a user's own path, whose last name the caller opens itself.
int walk_open_parent_for(uid_t owner, int from, const std::string &path, std::string &name);

// Root's walk to a file that root acts on for its owner `owner` (moving it
// into quarantine, putting it back): an absolute path walked as
// hvc_walk_open_parent walks it, links followed under root's rule alone,
// but the folders on the way may be the owner's too (the owner's and
// writable by nobody else, or sticky where both it and the entry are root's
// or the owner's; EPERM otherwise). The owner can then lead root only to
// places of its own choosing. For a file of root's (owner 0) it is
// hvc_walk_open_parent. The folder that holds the entry, opened O_PATH, and
// the entry's name there; that folder is not checked.
int walk_open_parent_of(uid_t owner, const std::string &path, std::string &name);

// Root's walk to an entry it only takes away (reads, then removes by name
// while the name still names what was read): an absolute path walked as
// hvc_walk_open walks it, a link followed only when it is root's where only
// root can change it, the last component not followed. The folders on the
// way are not judged: one a user can change lets that user swap which
// folder the walk reaches, so what is taken is judged on its opened
// descriptor and kept so that it can be given back. The folder that holds
// the entry, opened O_PATH, and the entry's name there (EINVAL for "", ".",
// ".." or a name past NAME_MAX). Not for writing: root would write where
// that user chose.
int walk_open_parent_to_take(const std::string &path, std::string &name);

}  // namespace hvc
#endif
