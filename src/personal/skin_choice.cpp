/*
 * Carries out the skin commands on the stored Skin, the skin record and the game folder, and
 * answers the skin in force through current_skin. Each change is made under the skin_choice lock,
 * the same one that show_waiting_skin and fetch_site_skin take, so the record, the store and the
 * game's files change together. The change goes into the skin record first, then into the store,
 * and only then is the upload queued. The worker reads the change back from the record, not from
 * the request. A picture or a reset makes the signed-in account the holder, or no holder when
 * signed out; a model change leaves the holder as it is.
 */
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
    // Runs under the store's lock; signed out gives none, so the change only sets the holder and
    // nothing is queued.
    return state.store.with([](StoreShape& s) -> std::optional<SiteSession> {
        if (!s.auth) return std::nullopt;
        return SiteSession{s.settings.authUrl, s.auth->token, s.auth->nick};
    });
}

// The change goes into the skin record before the command answers, and to the site while a
// session is stored (personal/skins.h).
void note_change(AppHandle& app, const std::optional<SiteSession>& session, SkinChange::Kind kind,
                 std::string model, std::optional<std::string> file, bool holds) {
    SkinChange change;
    change.kind = kind;
    change.model = std::move(model);
    change.file = std::move(file);
    (void)record_skin_change(app, session, change, holds);
}

void queue_upload(AppHandle& app, AppState& state, const std::optional<SiteSession>& session) {
    if (session) queue_skin_change(app, state, *session);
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
    // A stored Skin without a file keeps its model: after skin_set_model("slim") with no picture,
    // this answers the default picture with "slim". "classic" comes only when no Skin is stored at
    // all.
    if (!skin || !skin->file) {
        return SkinImage{base64::encode(default_skin_picture(app)), skin ? skin->model : std::string("classic")};
    }
    std::optional<std::string> png = read_skin_picture(app, *skin->file);
    // An unreadable stored picture falls back to the built-in bytes, not to skins/default.png.
    const std::string_view bytes = png ? std::string_view(*png) : DEFAULT_SKIN_PNG;
    return SkinImage{base64::encode(bytes), skin->model};
}

std::optional<SkinImage> skin_set(AppHandle& app, AppState& state, const SkinPayloadIn& payload) {
    const auto piece = data_url_piece(payload.dataUrl);
    if (!piece) return std::nullopt;
    auto png = base64::decode(*piece);
    if (!png || png->size() > kMaxSkinBytes) return std::nullopt;
    const std::string model = skin_model_from(payload.model);

    const std::optional<fs::path> dir = skins_dir(app);
    if (!dir) return std::nullopt;
    (void)create_dir_all(*dir);
    const std::string name = "skin-" + std::to_string(now_millis()) + ".png";
    // The picture is on disk before anything else changes, so a failed write leaves the choice,
    // record and game untouched.
    if (!write_file_atomic(*dir / name, *png, 0644)) return std::nullopt;

    {
        std::lock_guard choice(state.site_requests.skin_choice);
        apply_skin_to_game(app, *png, model);
        const auto session = copy_session(state);
        note_change(app, session, SkinChange::Kind::picture, model, name, true);
        // The store names the picture only after the record holds the change, so the worker always
        // finds a change to send for what the store shows.
        change_store(app, state, [&](StoreShape& s) { s.skin = Skin{model, name}; });
        queue_upload(app, state, session);
    }
    return current_skin(app, state);
}

SkinImage skin_set_model(AppHandle& app, AppState& state, std::string_view model_arg) {
    const std::string model = skin_model_from(model_arg);
    {
        std::lock_guard choice(state.site_requests.skin_choice);
        const auto session = copy_session(state);
        // The picture keeps its account; only the model changes.
        note_change(app, session, SkinChange::Kind::model, model, std::nullopt, false);
        change_store(app, state, [&](StoreShape& s) {
            // With no Skin stored, the model is stored without a file.
            std::optional<std::string> file = s.skin ? s.skin->file : std::nullopt;
            s.skin = Skin{model, std::move(file)};
        });
        queue_upload(app, state, session);
    }
    return current_skin(app, state);
}

SkinImage skin_reset(AppHandle& app, AppState& state) {
    {
        std::lock_guard choice(state.site_requests.skin_choice);
        const auto session = copy_session(state);
        note_change(app, session, SkinChange::Kind::reset, "classic", std::nullopt, true);
        change_store(app, state, [](StoreShape& s) { s.skin.reset(); });
        // The game's mod stops pointing at the last picture's hash.
        clear_game_skin_hash(app);
        queue_upload(app, state, session);
    }
    return current_skin(app, state);
}

}  // namespace vk
