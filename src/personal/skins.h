#pragma once
// The player's skin in the game folder (the files two in-game skin mods read) and on the
// community site (fetched after a sign-in, uploaded after a change), and the ordered requests to
// the site around a session.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "services/site_requests.h"

namespace vk {

class AppHandle;
struct AppState;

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
// and skin_upload_body, 10 s, sent once. Answers whether the site took it (a 2xx answer); a
// refusal and a request that could not be sent are both false. Blocking: run by the worker of
// the site requests.
bool push_skin_to_site(std::string auth_url, std::string token, std::string model,
                       std::optional<std::string> png_base64, bool reset);

// The requests to the site (AppState::site_requests) go out in the order they were queued, one at
// a time, from one worker thread, each under its own session's token; queuing never blocks on the
// network. `app` must outlive the worker (the shell's handle does; a test waits with
// wait_for_site_requests).

// A skin change made under `session`. The changes of a session still waiting are merged so that
// the site ends with the picture and model the launcher shows: a picture or a reset replaces
// every waiting change of its session, and a model alone goes with the last waiting picture (or
// model) or after a waiting reset. A change the site did not take stays waiting and holds back
// the later changes of its session; the next change of that session sends it again first.
void queue_skin_change(AppHandle& app, AppState& state, SiteSession session, std::string model,
                       std::optional<std::string> png_base64, bool reset);

// The site's sign-out of `session` (sign_out_at_site), after the changes made in it: those that
// failed are sent once more before it. What still has not reached the site then ends with the
// session (it can go out under no other token), and the account is remembered as having an
// unsent change.
void queue_sign_out(AppHandle& app, AppState& state, SiteSession session);

// The skin fetch after a sign-in, registration or restore (fetch_site_skin), after the requests
// queued before it; every change that failed is sent once more before it.
void queue_skin_fetch(AppHandle& app, AppState& state, SiteSession session, std::string previous_nick);

// At the launcher's end: sends every failed change once more and waits at most `limit` until
// nothing more can go. True when the worker stopped in time.
bool finish_site_requests(AppHandle& app, AppState& state, std::chrono::milliseconds limit);

// Waits at most `limit` until the worker has stopped; true when it has.
bool wait_for_site_requests(AppState& state, std::chrono::milliseconds limit);

// The picture the launcher shows without a chosen skin: skins/default.png, else the built-in one.
std::string default_skin_picture(const AppHandle& app);

// The event sent to the page when a fetched skin changed the skin choice; its payload is null and
// the page reads skin_get.
inline constexpr std::string_view kSkinChangedEvent = "skin:changed";

// The fetch after a sign-in (the body of the queued request; blocking). GET
// "{authUrl}/api/profile/skin?nick={nick, percent-encoded}" (6 s, no header of the launcher's
// own). A 2xx answer whose body is a PNG (the signature, more than 23 bytes, at most
// BACKGROUND_SIZE_LIMIT: the most a skin file is read) becomes
// skins/site-skin.png, is applied to the game folder with the model named by the answer's
// "x-skin-model" header ("slim" in any letter case; else "default") and becomes the stored skin
// choice {model, "site-skin.png"}. A 404 for an account other than `previous_nick` (when that is
// not empty) makes the default skin the choice and the game's picture. Nothing changes when
// `session` is no longer the stored one, or while a change of this account made in this process
// has not reached the site; anything else changes nothing either. A change sends
// kSkinChangedEvent. Never fails.
void fetch_site_skin(AppHandle& app, AppState& state, const SiteSession& session, std::string_view previous_nick);

}  // namespace vk
