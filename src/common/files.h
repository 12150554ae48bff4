#pragma once
// File helpers every room uses: whole-file reads and crash-safe whole-file writes and copies,
// folder creation by the launcher's convention, path containment, and the text of a system error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "common/result.h"

namespace vk {

// "{description} (os error {number})" for an error that carries a system error number (the form
// the launcher shows for file and process failures); the description alone otherwise.
std::string io_error_text(const std::error_code& ec);
// The same for an errno value.
std::string errno_text(int err);

// The whole content of a file, as bytes.
Result<std::string> read_file(const std::filesystem::path& path);
// The whole content of a file that must be UTF-8 text: read_file's error, or "stream did not
// contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// The whole content of a regular file (links followed) of at most `limit` bytes. The file is
// opened without waiting and looked at before a byte is read, so a FIFO or a device is refused
// rather than read ("Is a directory (os error 21)" for a folder, "Invalid argument (os error
// 22)" for any other kind), and a larger file is refused with "File too large (os error 27)",
// also when it grew past the limit while it was read.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);
// read_regular_file for a file that must be UTF-8 text: its error, or "stream did not contain
// valid UTF-8".
Result<std::string> read_regular_text_file(const std::filesystem::path& path, std::uint64_t limit);

// Writes all of `bytes` to an open file, going on after interrupted and partial writes; false
// with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

// Replaces the whole content of `path` so that a crash at any moment leaves either the old file
// or the new one, never a piece: the bytes go to a temporary file in the same folder, which is
// flushed to disk, given `mode` (exactly, not reduced by the umask) and renamed over `path`.
// The temporary file is written unnamed where the system allows and is named
// ".{name}.tmp-XXXXXX" only for the moment before the rename, so a kill leaves next to nothing
// behind. When `path` is a symbolic link, the file it points to is replaced and the link stays.
// On a failure the temporary file is removed and `path` is left as it was.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
// Removes the temporary files that write_file_atomic(path, …) calls cut short by a kill left
// beside `path` (regular files named ".{name}.tmp-" and six letters or digits); answers how many.
// A temporary file is locked while it is written, so another launcher's save in progress stays.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// A new file open for writing, locked (flock, exclusive) for as long as `fd` stays open. A sweep
// of left-over temporary files removes only files whose lock it can take.
struct LockedFile {
    int fd = -1;
    std::filesystem::path path;
};

// Creates a new empty file under a name that `next_name` gives (asked again for every try),
// with `mode` before the umask, and locks it. A sweep that got to the file between its creation
// and the lock leaves it unusable; another name is tried then, as when a name is taken. The
// caller closes `fd`, and removes the file (while it still holds the lock) or renames it away.
Result<LockedFile> create_locked_file(const std::function<std::filesystem::path()>& next_name, mode_t mode);

// Removes the regular files directly in `dir` whose names `is_temporary` accepts and whose lock
// can be taken, that is files nobody writes any more; answers how many. Links, folders and other
// kinds of file are left alone, as is a missing folder.
std::size_t remove_unlocked_files(const std::filesystem::path& dir,
                                  const std::function<bool(std::string_view)>& is_temporary);
// write_file_atomic with the permission bits of the regular file now at `path` (links
// followed), so a replaced file keeps them; 0644 when there is none.
Status write_file_keeping_mode(const std::filesystem::path& path, std::string_view bytes);

// Copies `src` onto `dst` through a temporary file beside it (".{name}.copy") renamed over it, so
// a link standing at `dst` is replaced rather than written through and a crash never leaves half
// a file under its name. Contents and permission bits are copied. False when the copy or the
// rename fails; the temporary file is removed then and `dst` is left as it was.
bool copy_replacing(const std::filesystem::path& src, const std::filesystem::path& dst);

// True when `inner` is `outer` or lies below it, whole components compared ("/x/ab" does not lie
// within "/x/a"). The paths are compared as given: resolve them first where links matter.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Creates `dir` with all missing parents, mode 0777 before the process umask; an existing folder
// is no error.
Status create_dir_all(const std::filesystem::path& dir);

}  // namespace vk
