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
#include "personal/skin_accounts.h"
#include "services/site_requests.h"

namespace vk {

class AppHandle;
struct AppState;

// The launcher's skins folder: the application data folder joined with "skins" (not created
// here); none when there is no application data folder.
std::optional<std::filesystem::path> skins_dir(const AppHandle& app);

// A name the launcher writes into the skins folder: one path component, nothing that climbs out.
bool is_skin_file_name(std::string_view name);

// The picture `name` in the skins folder: none when the name is no such name, or the file is no
// regular file of at most BACKGROUND_SIZE_LIMIT bytes (the most a skin file is read).
std::optional<std::string> read_skin_picture(const AppHandle& app, std::string_view name);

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
//
// What a skin change sends is the account's change in the skin record (personal/skin_accounts.h),
// merged there so that the site ends with the picture and model the launcher showed for that
// account: a picture or a reset replaces the change still waiting, a model alone goes with it.
// A change stays in the record until the site takes it, whichever process sends it, so it
// outlives its session and the process; an older change that lands after a newer one the site
// already took makes the newer one go again.

// Records a skin change of the player into the skin record before the command answers:
// `change` as the account's latest change while `session` is signed in; `holds` says that the
// change sets the skin choice's picture, which then belongs to the account (to nobody when signed
// out). Run by the skin commands with the skin choice's lock held. False when the record could
// not be written.
bool record_skin_change(AppHandle& app, const std::optional<SiteSession>& session,
                        const SkinChange& change, bool holds);

// Queues the sending of the account's waiting change under `session`. A change of this session
// that the site did not take is sent again first.
void queue_skin_change(AppHandle& app, AppState& state, SiteSession session);

// The site's sign-out of `session` (sign_out_at_site), after the changes made in it: those that
// failed are sent once more before it. What still has not reached the site then stays in the skin
// record and goes under the account's next session.
void queue_sign_out(AppHandle& app, AppState& state, SiteSession session);

// The skin fetch after a sign-in, registration or restore: every change that failed is sent once
// more before it; then the account's change still short of the site, when none of this session
// was queued before, goes under this session; then fetch_site_skin.
void queue_skin_fetch(AppHandle& app, AppState& state, SiteSession session);

// After a sign-in of `session`: when the account has a picture or a reset still short of the site
// and the skin choice is not that change or belongs to another account, the change becomes the
// skin choice again (store, game folder, record's holder) and the page hears kSkinChangedEvent.
void show_waiting_skin(AppHandle& app, AppState& state, const SiteSession& session);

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

// The fetch after a sign-in (the last step of the queued request; blocking). Nothing is fetched
// when `session` is no longer the stored one, or while the account has a picture or a reset short
// of the site (show_waiting_skin shows it instead). GET
// "{authUrl}/api/profile/skin?nick={nick, percent-encoded}" (6 s, no header of the launcher's
// own). A 2xx answer whose body is a PNG (the signature, more than 23 bytes, at most
// BACKGROUND_SIZE_LIMIT: the most a skin file is read) becomes skins/site-skin.png, is applied
// to the game folder with the model named by the answer's "x-skin-model" header ("slim" in any
// letter case; else "default"), or with the account's model change still short of the site, and
// becomes the stored skin choice {model, "site-skin.png"}, held by the account. A 404 while the
// skin choice belongs to another account makes the default skin the choice and the game's
// picture, held by this account; a skin chosen while signed out or held from before the record
// existed stays. Anything else (no answer, another status, no picture) leaves everything and the
// record as they were. A change sends kSkinChangedEvent. Never fails.
void fetch_site_skin(AppHandle& app, AppState& state, const SiteSession& session);

// skin_reset's edit of the game folder: config/quickskin-client.json, when it holds a JSON
// object, gets an empty activeSkinHash (written by write_skin_config; any other file, also one
// that is no regular file or is over SKIN_CONFIG_SIZE_LIMIT, is left untouched and never waited
// on). Never fails.
void clear_game_skin_hash(AppHandle& app);

}  // namespace vk
