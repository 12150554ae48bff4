#include "personal/skin_choice.h"

#include <filesystem>

#include "common/app_handle.h"
#include "common/base64.h"
#include "common/files.h"
#include "personal/backgrounds.h"
#include "personal/default_skin.h"
#include "personal/skins.h"
#include "personal/themes.h"
#include "services/app_state.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// The stored session, if any, as the skin's uploads go out under it.
std::optional<SiteSession> copy_session(AppState& state) {
    return state.store.with([](StoreShape& s) -> std::optional<SiteSession> {
        if (!s.auth) return std::nullopt;
        return SiteSession{s.settings.authUrl, s.auth->token, s.auth->nick};
    });
}

// Changes reach the site in the order they were made, the newest last (see queue_skin_change).
void start_upload(AppHandle& app, AppState& state, const std::optional<SiteSession>& session, std::string model,
                  std::optional<std::string> png_base64, bool reset) {
    if (!session) return;
    queue_skin_change(app, state, *session, std::move(model), std::move(png_base64), reset);
}

// A name the launcher wrote into the skins folder: one path component, nothing that climbs out.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::string> read_skin_file(const std::optional<fs::path>& dir, std::string_view name) {
    if (!dir || !plain_file_name(name)) return std::nullopt;
    auto bytes = read_regular_file(*dir / std::string(name), BACKGROUND_SIZE_LIMIT);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

// The game's quickskin settings keep every member but the active picture, which is emptied.
void clear_active_skin_hash(const fs::path& file) {
    auto text = read_regular_text_file(file, SKIN_CONFIG_SIZE_LIMIT);
    if (!text) return;
    auto value = json::parse(*text, json::Positions::Drop);
    // Only an object has a hash to empty; any other value is not the mod's and stays as it is.
    if (!value || !value->is_object()) return;
    value->set("activeSkinHash", "");
    (void)write_skin_config(file, std::move(value).value());
}

}  // namespace

Result<SkinPayloadIn> read_skin_payload(const json::Value& v) {
    SkinPayloadIn p;
    json::Record r("SkinPayloadIn");
    r.required("dataUrl", p.dataUrl).required("model", p.model);
    return r.read(v, p);
}

void write_skin_image(const SkinImage& image, json::Writer& w) {
    w.begin_object().member("pngBase64", image.pngBase64).member("model", image.model).end_object();
}

std::string skin_model_from(std::string_view model) { return model == "slim" ? "slim" : "default"; }

SkinImage current_skin(AppHandle& app, AppState& state) {
    ensure_builtin_backgrounds(app);
    const std::optional<Skin> skin = state.store.with([](StoreShape& s) { return s.skin; });
    const std::optional<fs::path> dir = skins_dir(app);
    if (!skin || !skin->file) {
        return SkinImage{base64::encode(default_skin_picture(app)), skin ? skin->model : std::string("classic")};
    }
    std::optional<std::string> png = read_skin_file(dir, *skin->file);
    const std::string_view bytes = png ? std::string_view(*png) : DEFAULT_SKIN_PNG;
    return SkinImage{base64::encode(bytes), skin->model};
}

std::optional<SkinImage> skin_set(AppHandle& app, AppState& state, const SkinPayloadIn& payload) {
    const auto piece = data_url_piece(payload.dataUrl);
    if (!piece) return std::nullopt;
    const std::string upload_piece(*piece);
    auto png = base64::decode(upload_piece);
    if (!png || png->size() > kMaxSkinBytes) return std::nullopt;
    const std::string model = skin_model_from(payload.model);

    const std::optional<fs::path> dir = skins_dir(app);
    if (!dir) return std::nullopt;
    (void)create_dir_all(*dir);
    const std::string name = "skin-" + std::to_string(now_millis()) + ".png";
    if (!write_file_atomic(*dir / name, *png, 0644)) return std::nullopt;

    {
        std::lock_guard choice(state.site_requests.skin_choice);
        apply_skin_to_game(app, *png, model);
        const auto session = copy_session(state);
        change_store(app, state, [&](StoreShape& s) { s.skin = Skin{model, name}; });
        start_upload(app, state, session, model, upload_piece, false);
    }
    return current_skin(app, state);
}

SkinImage skin_set_model(AppHandle& app, AppState& state, std::string_view model_arg) {
    const std::string model = skin_model_from(model_arg);
    {
        std::lock_guard choice(state.site_requests.skin_choice);
        const auto session = copy_session(state);
        change_store(app, state, [&](StoreShape& s) {
            std::optional<std::string> file = s.skin ? s.skin->file : std::nullopt;
            s.skin = Skin{model, std::move(file)};
        });
        start_upload(app, state, session, model, std::nullopt, false);
    }
    return current_skin(app, state);
}

SkinImage skin_reset(AppHandle& app, AppState& state) {
    {
        std::lock_guard choice(state.site_requests.skin_choice);
        const auto session = copy_session(state);
        change_store(app, state, [](StoreShape& s) { s.skin.reset(); });
        try {
            clear_active_skin_hash(current_game_dir(app) / "config" / "quickskin-client.json");
        } catch (...) {
            // The game's settings are best effort; the launcher's own choice is already reset.
        }
        start_upload(app, state, session, "classic", std::nullopt, true);
    }
    return current_skin(app, state);
}

}  // namespace vk
