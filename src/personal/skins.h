#pragma once
// The player's skin in the game folder (the files two in-game skin mods read) and on the
// community site (fetched after a sign-in, uploaded after a change).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vk {

class AppHandle;

// The launcher's skins folder: the application data folder joined with "skins" (not created
// here); none when there is no application data folder.
std::optional<std::filesystem::path> skins_dir(const AppHandle& app);

// The largest skin mod configuration file read (config/quickskin-client.json,
// config/skin-preferences.json): 4 MiB, tens of thousands of pictures' entries.
inline constexpr std::uint64_t SKIN_CONFIG_SIZE_LIMIT = 4'194'304;

// Writes a skin mod's configuration file whole: members sorted by name, indented by two
// spaces, no final line feed, through a temporary file, permission bits kept. A text longer
// than SKIN_CONFIG_SIZE_LIMIT is not written and the file stays as it is, so the next reading
// still takes it. False when nothing was written.
bool write_skin_config(const std::filesystem::path& file, json::Value value);

// Writes `png` into the game folder as quickskin/skins/velkoran-skin.png and
// vkskin-skins/velkoran-skin.png and records it in config/quickskin-client.json
// (activeSkinHash, activeModelType; other members kept) and config/skin-preferences.json
// (preferences[SHA-1] = {"modelType": model}; older entries kept). Nothing is written when
// quickskin/skins cannot be created; the config folder is never created. The JSON files are
// written by write_skin_config. One that is there but cannot be used is replaced like a
// missing one after it is kept beside as "{name}.bak": a copy when it is not JSON, the file
// itself, moved unread, when it cannot be read (no regular file, never waited on, or over
// SKIN_CONFIG_SIZE_LIMIT); when it cannot be kept, it is left alone.
// `model` is "slim" or "default". Never fails; failures leave files as they were.
void apply_skin_to_game(AppHandle& app, std::string_view png, std::string_view model);

// The compact JSON body of a skin upload, members in name order: with `reset`
// {model:"classic", reset:true, token}; else with a picture {model, pngBase64, token}; else
// {model, token}. `model` is "slim" for "slim", "classic" for anything else.
std::string skin_upload_body(std::string_view token, std::string_view model,
                             const std::optional<std::string>& png_base64, bool reset);

// One skin upload: POST "{authUrl}/api/profile/skin" with only "Content-Type: application/json"
// and skin_upload_body, 10 s, sent once; the answer and any failure are ignored. Blocking: run
// by the upload thread of queue_skin_upload.
void push_skin_to_site(std::string auth_url, std::string token, std::string model,
                       std::optional<std::string> png_base64, bool reset);

// Sends a skin change to the site after the changes queued before it, from one worker thread
// at a time; never blocks on the network. Changes still waiting are merged so that the site ends
// with the picture and model the launcher shows: a picture or a reset replaces every waiting
// change, and a model alone goes with a waiting picture (or waiting model) or after a waiting
// reset. A change for another site or token replaces what waits.
void queue_skin_upload(std::string auth_url, std::string token, std::string model,
                       std::optional<std::string> png_base64, bool reset);

// After a sign-in: first waits (at most 12 s, then drops what still waits) until the skin changes
// queued before are sent, so the answer holds every change the site took. Then GET
// "{authUrl}/api/profile/skin?nick={nick, percent-encoded}" (6 s, no header of the launcher's
// own). A 2xx answer whose body is a PNG (the signature, more than 23 bytes, at most
// BACKGROUND_SIZE_LIMIT: the most a skin file is read) becomes
// skins/site-skin.png, is applied to the game folder with the model named by the answer's
// "x-skin-model" header ("slim" in any letter case; else "default") and becomes the stored skin
// choice {model, "site-skin.png"}. Anything else changes nothing. Never fails.
void fetch_site_skin(AppHandle& app, std::string_view auth_url, std::string_view nick);

}  // namespace vk
