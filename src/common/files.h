#pragma once
// File helpers every room uses: whole-file reads and crash-safe whole-file writes, folder
// creation by the launcher's convention, and the text of a system error.
#include <filesystem>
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

// Replaces the whole content of `path` so that a crash at any moment leaves either the old file
// or the new one, never a piece: the bytes go to a temporary file in the same folder, which is
// flushed to disk, given `mode` (exactly, not reduced by the umask) and renamed over `path`.
// When `path` is a symbolic link, the file it points to is replaced and the link stays. On a
// failure the temporary file is removed and `path` is left as it was.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates `dir` with all missing parents, mode 0777 before the process umask; an existing folder
// is no error.
Status create_dir_all(const std::filesystem::path& dir);

}  // namespace vk
