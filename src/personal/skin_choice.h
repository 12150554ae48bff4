#pragma once
// The player's skin choice: the skins folder, the stored Skin {model, file} and the four skin
// commands, each answering the skin now in force. A new picture is also written into the game
// folder for the in-game skin mods, and every change goes to the site on a worker thread while
// a session is stored (personal/skins.h).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vk {

class AppHandle;
struct AppState;

// The skin as the page shows it: the picture's standard Base64 (no "data:" prefix) and the
// model ("slim", "default", or "classic" when no skin is stored).
struct SkinImage {
    std::string pngBase64;
    std::string model;
    bool operator==(const SkinImage&) const = default;
};

// skin_set's "payload": a data URL of the picture ("data:image/png;base64,…") and the model.
struct SkinPayloadIn {
    std::string dataUrl;
    std::string model;
    bool operator==(const SkinPayloadIn&) const = default;
};

// The largest picture skin_set takes, in decoded bytes (2 MiB).
inline constexpr std::size_t kMaxSkinBytes = 2097152;

Result<SkinPayloadIn> read_skin_payload(const json::Value& v);
// Compact {"pngBase64": …, "model": …}.
void write_skin_image(const SkinImage& image, json::Writer& w);

// "slim" (exactly) stays "slim"; every other text is "default".
std::string skin_model_from(std::string_view model);

// The skin in force: the stored Skin's file in the skins folder, else skins/default.png when
// no file is stored; the built-in default picture when that cannot be read (or the stored
// name is not a plain file name, or it is no regular file of at most BACKGROUND_SIZE_LIMIT
// bytes). Restores the built-in backgrounds and default.png first.
SkinImage current_skin(AppHandle& app, AppState& state);

// skin_set: decodes the piece between the data URL's first and second ",", refuses (none) a
// URL without ",", text that is not Base64 or a picture over kMaxSkinBytes, and a picture that
// cannot be written as skins/skin-{ms}.png. Otherwise applies it to the game folder, stores
// {model, "skin-{ms}.png"}, uploads it while a session is stored, and answers current_skin.
std::optional<SkinImage> skin_set(AppHandle& app, AppState& state, const SkinPayloadIn& payload);

// skin_set_model: stores the model with the file stored before (the game folder is not
// touched), uploads the model while a session is stored, answers current_skin.
SkinImage skin_set_model(AppHandle& app, AppState& state, std::string_view model);

// skin_reset: no skin stored; the game's quickskin-client.json, when it holds a JSON object,
// gets an empty activeSkinHash, written by write_skin_config (any other file, also one that is
// no regular file or is over SKIN_CONFIG_SIZE_LIMIT, is left untouched and never waited on);
// the reset is uploaded while a session is stored; answers current_skin (default, "classic").
SkinImage skin_reset(AppHandle& app, AppState& state);

}  // namespace vk
