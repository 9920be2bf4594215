// Whole files as the settings stores keep them: read into memory at once,
// and replaced so that a crash, a full disk or a reader at the same moment
// never sees a file cut short.
//
// A process running as root takes no file that a user could have placed or
// could swap: the path is walked from "/" following only links that are
// root's in folders only root can change (the walk in root_path.h, last
// component included), the folder that holds the file must be root's and
// writable by nobody else, and the file root's with a single name.
// Otherwise reading and writing are refused (EPERM, with the reason) and
// nothing is changed or made; root never rewrites a file in place.
//
// Reading takes only a regular file of at most kMaxWholeFile bytes: a FIFO,
// a device or a folder at the path is refused at once (the open does not
// wait), and a file that a writer shrinks while it is read gives what was
// there, never a fault.
//
// Replacing works through one descriptor of the file's folder: the new text
// goes to a fresh file beside the old one, which is synced and renamed over
// it, and the folder is synced. Where a replacement would not be safe (the
// folder takes no new file from this writer, the old owner cannot be kept,
// or someone other than the file's owner may write the folder) and where the
// path is a symbolic link, the file is rewritten in place instead, in an
// order that still keeps the old text on a full disk: its new length is
// reserved first, the text written over the old one padded with blanks,
// synced, and only then the file cut to length.
//
// A folder counts as one nobody else can change only when it is the
// writer's or root's and nobody else may write it: another user may open
// their own folder to others at any moment. A user's symbolic link at the
// path is followed for reading and writing only when it is the user's (or
// root's) in such a folder, and where it leads is walked one name at a time
// (root_path.h): links on the way under the same rule, every folder on the
// way one nobody else can change (a sticky folder where what the walk
// enters is the user's or root's), the file's own folder as well, and the
// file written the user's with one name. Otherwise EPERM, with the reason;
// nothing is made through a link. The folder part of a user's path is
// walked the same way, for reading and writing: a link on the way under the
// same rule, every folder a name is looked up in one nobody else can change.
// Only the file's own folder may be one others can change, and there the
// writer takes no file that is another user's or that has a second name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace whole_file {

// The largest file a store reads.
inline constexpr size_t kMaxWholeFile = size_t{64} << 20;

// A read's text, or the errno of its failure: ENOENT and the other open
// errors as they come, EINVAL for anything but a regular file, EFBIG for a
// file over the limit.
struct read_result {
    std::optional<std::string> text;
    int error = 0;
    const char *why = nullptr;  // a privileged reader's refusal (error EPERM)
};

// The file at `path` (symbolic links followed); `limit` lowers or raises
// the size limit for a caller that reads other files than settings.
read_result read_path(const char *path, size_t limit = kMaxWholeFile);
// The file behind an open descriptor, from its first byte whatever the
// descriptor's offset; the offset is left as it was.
read_result read_fd(int fd);

// How a write went: error 0 or an errno; in_place when the file could not be
// replaced whole and was rewritten where it lies, with the reason; a
// privileged writer's refusal is EPERM with the reason.
struct write_result {
    int error = 0;
    bool in_place = false;
    const char *why = nullptr;
};

// Puts `data` at `path`. A new file gets `mode` less the umask; an old one
// keeps its mode, and its owner where that can be set. On failure the old
// file is as it was (a file rewritten in place keeps its old text unless the
// failure came after the new text was synced).
write_result replace_path(const char *path, std::string_view data, mode_t mode = 0666);
// Rewrites the regular file behind `fd` with `data` from its first byte, in
// place as above: a full disk fails it before a byte changes.
write_result rewrite_fd(int fd, std::string_view data);

}  // namespace whole_file
