#pragma once
// The modpack's archive of configs and KubeJS scripts, laid over the game folder and every
// instance folder whenever the manifest names an archive hash other than the one last applied.
#include <cstdint>
#include <filesystem>

#include "common/app_handle.h"
#include "common/result.h"

namespace vk {

// The largest overrides archive taken (256 MiB); one that runs past it fails the step.
inline constexpr std::uint64_t OVERRIDES_ARCHIVE_LIMIT = 268'435'456;

// Fetches the modpack manifest; when its "overrides" names a hash other than the one in
// game_dir/.overrides_hash, downloads the archive, checks its SHA-256 and unpacks it into
// game_dir and into each folder under game_dir/instances, then records the hash (lower case).
// Lenient: an unreachable manifest, no usable hash, an error status or a digest mismatch change
// nothing and succeed. Fails with the HTTP client's text when no client can be built or the
// body cannot be read, with "Не удалось скачать конфиги: {}" when the request cannot be sent or
// the archive is larger than OVERRIDES_ARCHIVE_LIMIT, and with the file-system text when the
// temporary archive cannot be written. The archive streams to game_dir/overrides_temp.zip.
// Blocking; launch thread only.
Status ensure_overrides(AppHandle& app, const std::filesystem::path& game_dir);

}  // namespace vk
