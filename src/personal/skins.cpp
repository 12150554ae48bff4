#include "personal/skins.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/app_handle.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/unicode.h"
#include "personal/backgrounds.h"
#include "services/app_state.h"
#include "services/folders.h"
#include "services/http.h"
#include "services/store.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kSiteSkinFile = "site-skin.png";
constexpr std::string_view kGameSkinFile = "velkoran-skin.png";

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// Every byte but the unreserved characters as %XX, so a nick can never add a parameter.
std::string query_component(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// "slim" in any letter case, exactly those four characters.
bool names_slim(const std::optional<std::string>& header) {
    return header && unicode::ascii_lower(*header) == "slim";
}

// A skin mod's configuration file as the launcher finds it.
struct SkinConfig {
    std::optional<json::Value> value;  // none: missing, or kept aside as .bak
    bool replaceable = true;           // false: a file that cannot be used could not be kept aside
};

// Keeps a configuration file that cannot be used beside it as "{name}.bak" before it is
// replaced, as launcher.json is: a copy when its bytes can be read, else the file itself, moved
// unread.
bool keep_as_bak(const fs::path& file) {
    fs::path bak = file;
    bak += ".bak";
    if (auto bytes = read_regular_file(file, SKIN_CONFIG_SIZE_LIMIT)) return write_file_atomic(bak, *bytes, 0644).ok();
    return ::rename(file.c_str(), bak.c_str()) == 0;
}

SkinConfig read_skin_config(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::status(file, ec))) return {};
    if (auto text = read_regular_text_file(file, SKIN_CONFIG_SIZE_LIMIT)) {
        if (auto value = json::parse(*text, json::Positions::Drop)) return {std::move(value).value(), true};
    }
    return {std::nullopt, keep_as_bak(file)};
}

}  // namespace

std::optional<fs::path> skins_dir(const AppHandle& app) {
    auto data = app.app_data_dir();
    if (!data) return std::nullopt;
    return *data / "skins";
}

bool write_skin_config(const fs::path& file, json::Value value) {
    value.sort_members();
    const std::string text = value.dump(true);
    if (text.size() > SKIN_CONFIG_SIZE_LIMIT) return false;
    return write_file_keeping_mode(file, text).ok();
}

void apply_skin_to_game(AppHandle& app, std::string_view png, std::string_view model) {
    try {
        const fs::path base = current_game_dir(app);
        const fs::path quickskin = base / "quickskin" / "skins";
        if (!create_dir_all(quickskin)) return;
        const std::string hash = hash::sha1_hex(png);

        (void)write_file_keeping_mode(quickskin / kGameSkinFile, png);
        (void)create_dir_all(base / "vkskin-skins");
        (void)write_file_keeping_mode(base / "vkskin-skins" / kGameSkinFile, png);

        // The config folder belongs to the game; where it is missing, nothing is written there.
        const fs::path config = base / "config";
        SkinConfig client = read_skin_config(config / "quickskin-client.json");
        if (client.replaceable) {
            json::Value value = client.value ? std::move(*client.value) : json::Value::object();
            if (value.is_object()) {
                value.set("activeSkinHash", hash);
                value.set("activeModelType", model);
            }
            (void)write_skin_config(config / "quickskin-client.json", std::move(value));
        }

        SkinConfig prefs = read_skin_config(config / "skin-preferences.json");
        if (prefs.replaceable) {
            if (!prefs.value) {
                prefs.value = json::Value::object();
                prefs.value->set("preferences", json::Value::object());
            }
            json::Value* entries = prefs.value->is_object() ? prefs.value->find("preferences") : nullptr;
            if (entries && entries->is_object()) {
                json::Value entry = json::Value::object();
                entry.set("modelType", model);
                entries->set(hash, std::move(entry));
                (void)write_skin_config(config / "skin-preferences.json", std::move(*prefs.value));
            }
        }
    } catch (...) {
        // A skin that cannot be written leaves the game's files as they were.
    }
}

std::string skin_upload_body(std::string_view token, std::string_view model,
                             const std::optional<std::string>& png_base64, bool reset) {
    json::Value body = json::Value::object();
    if (reset) {
        body.set("model", "classic");
        body.set("reset", true);
    } else {
        body.set("model", model == "slim" ? "slim" : "classic");
        if (png_base64) body.set("pngBase64", "data:image/png;base64," + *png_base64);
    }
    body.set("token", token);
    body.sort_members();
    return body.dump(false);
}

void push_skin_to_site(std::string auth_url, std::string token, std::string model,
                       std::optional<std::string> png_base64, bool reset) {
    try {
        auto client = http::Client::build(http::clients::skin_upload());
        if (!client) return;
        (void)client->post(without_trailing_slashes(auth_url) + "/api/profile/skin",
                           skin_upload_body(token, model, png_base64, reset),
                           {{"Content-Type", "application/json"}});
    } catch (...) {
        // The upload is best effort; the local skin is already in place.
    }
}

namespace {

struct SkinUpload {
    std::string auth_url, token, model;
    std::optional<std::string> png_base64;
    bool reset = false;

    bool model_only() const { return !reset && !png_base64; }
};

// The changes waiting for the site, and whether a thread is sending; one thread at a time sends.
struct UploadQueue {
    std::mutex mu;
    std::condition_variable idle;
    std::deque<SkinUpload> waiting;  // at most a picture or a reset, then a model
    bool sending = false;
};

// Shared with the sending thread, which may outlive every other user of the queue.
std::shared_ptr<UploadQueue> upload_queue() {
    static const auto queue = std::make_shared<UploadQueue>();
    return queue;
}

// Puts `next` behind the waiting changes so that sending them all leaves the site as the
// launcher is now, without a change that a later one makes moot.
void merge_waiting(std::deque<SkinUpload>& waiting, SkinUpload next) {
    const bool same_session =
        !waiting.empty() && waiting.front().auth_url == next.auth_url && waiting.front().token == next.token;
    if (!same_session || !next.model_only()) {
        // A picture or a reset says everything the site keeps; an older session's changes go.
        waiting.clear();
        waiting.push_back(std::move(next));
    } else if (!waiting.back().reset) {
        // A waiting picture is sent with the new model; a waiting model is replaced.
        waiting.back().model = std::move(next.model);
    } else {
        // After a reset the site has the classic model: the new one must follow it.
        waiting.push_back(std::move(next));
    }
}

void send_queued_uploads(const std::shared_ptr<UploadQueue>& queue) {
    for (;;) {
        SkinUpload next;
        {
            std::lock_guard lock(queue->mu);
            if (queue->waiting.empty()) {
                queue->sending = false;
                queue->idle.notify_all();
                return;
            }
            next = std::move(queue->waiting.front());
            queue->waiting.pop_front();
        }
        push_skin_to_site(std::move(next.auth_url), std::move(next.token), std::move(next.model),
                          std::move(next.png_base64), next.reset);
    }
}

// Lets the queued changes reach the site before it is asked for the skin. What still waits
// after the limit is dropped: sent after the answer, it would leave the site unlike the launcher.
void settle_skin_uploads() {
    try {
        const auto queue = upload_queue();
        std::unique_lock lock(queue->mu);
        queue->idle.wait_for(lock, std::chrono::seconds(12), [&] { return !queue->sending; });
        queue->waiting.clear();
    } catch (...) {
        // Only taking the lock could throw; the fetch goes ahead.
    }
}

}  // namespace

void queue_skin_upload(std::string auth_url, std::string token, std::string model,
                       std::optional<std::string> png_base64, bool reset) {
    try {
        const auto queue = upload_queue();
        std::lock_guard lock(queue->mu);
        merge_waiting(queue->waiting, SkinUpload{std::move(auth_url), std::move(token), std::move(model),
                                                 std::move(png_base64), reset});
        if (queue->sending) return;  // the running thread takes it after the upload under way
        std::thread([queue] {
            try {
                send_queued_uploads(queue);
            } catch (...) {
                // Only taking the lock could throw; clear the mark so the next change starts a
                // new thread instead of waiting for this one.
                try {
                    std::lock_guard again(queue->mu);
                    queue->sending = false;
                    queue->idle.notify_all();
                } catch (...) {
                }
            }
        }).detach();
        queue->sending = true;
    } catch (...) {
        // No thread, no upload: the local choice stands.
    }
}

void fetch_site_skin(AppHandle& app, std::string_view auth_url, std::string_view nick) {
    try {
        settle_skin_uploads();
        auto client = http::Client::build(http::clients::skin_fetch());
        if (!client) return;
        auto response =
            client->get(without_trailing_slashes(auth_url) + "/api/profile/skin?nick=" + query_component(nick));
        if (!response || !response->success() || response->body_error) return;
        const std::string model = names_slim(response->header("x-skin-model")) ? "slim" : "default";
        const std::string& png = response->body;
        // Only a picture is taken: an error page or a JSON answer with status 200 changes nothing.
        if (png.size() <= 23 || !png.starts_with(kPngSignature)) return;
        // A larger one would be stored as the choice but never read back from skins/.
        if (png.size() > BACKGROUND_SIZE_LIMIT) return;

        if (auto dir = skins_dir(app)) {
            (void)create_dir_all(*dir);
            (void)write_file_keeping_mode(*dir / kSiteSkinFile, png);
        }
        apply_skin_to_game(app, png, model);
        if (auto state = app.state())
            change_store(app, *state, [&](StoreShape& s) { s.skin = Skin{model, std::string(kSiteSkinFile)}; });
    } catch (...) {
        // The sign-in stands whatever happens to its skin.
    }
}

}  // namespace vk
