// Command rows of personalisation: skins, backgrounds, themes and the workshop.
#include "personal/backgrounds.h"
#include "personal/skin_choice.h"
#include "personal/style_file.h"
#include "personal/themes.h"
#include "personal/workshop.h"
#include "services/app_state.h"
#include "services/store.h"
#include "shell/dispatcher.h"

namespace vk::shell {

// --- skins, themes and the workshop ----------------------------------------------------------
namespace {

// The JSON literal null, which is the reply when a command has nothing to return or its lookup
// comes back empty.
const std::string kNullReply = "null";

// Wraps the shared skin serialiser so every skin command answers with the same JSON shape.
std::string skin_reply(const SkinImage& image) {
    return json::written([&](json::Writer& w) { write_skin_image(image, w); });
}

std::string theme_reply(const UserTheme& theme) {
    return json::written([&](json::Writer& w) { write_user_theme(theme, w); });
}

// A failed choice is forwarded unchanged as this command's error. Only a successful choice is
// serialised.
Result<std::string> theme_choice_reply(const Result<ThemeChoice>& choice) {
    if (!choice) return Err(choice.error());
    return json::written([&](json::Writer& w) { write_theme_choice(*choice, w); });
}

// Writes one array element per item, so an empty list is answered as an empty JSON array rather
// than null.
std::string workshop_items_reply(const std::vector<WorkshopItem>& items) {
    return json::written([&](json::Writer& w) {
        w.begin_array();
        for (const auto& item : items) write_workshop_item(item, w);
        w.end_array();
    });
}

Result<std::string> cmd_skin_get(CommandInputs& in) { return skin_reply(current_skin(in.app(), in.state())); }

// The skin comes from the payload record declared in the row. When skin_set gives back nothing,
// the page gets null instead of an error.
Result<std::string> cmd_skin_set(CommandInputs& in) {
    auto image = skin_set(in.app(), in.state(), in.get<SkinPayloadIn>("payload"));
    return image ? skin_reply(*image) : kNullReply;
}

Result<std::string> cmd_skin_set_model(CommandInputs& in) {
    return skin_reply(skin_set_model(in.app(), in.state(), in.text("model")));
}

Result<std::string> cmd_skin_reset(CommandInputs& in) { return skin_reply(skin_reset(in.app(), in.state())); }

// A missing theme is answered with null, not an error, so the page must handle null as "no custom
// theme".
Result<std::string> cmd_theme_get(CommandInputs& in) {
    auto theme = theme_get(in.app(), in.state());
    return theme ? theme_reply(*theme) : kNullReply;
}

// Unlike skin_set, a failed theme_set becomes an error, and its text is passed through unchanged.
Result<std::string> cmd_theme_set(CommandInputs& in) {
    auto theme = theme_set(in.app(), in.state(), in.get<UserTheme>("theme"));
    if (!theme) return Err(theme.error());
    return theme_reply(*theme);
}

// Any result from theme_reset is ignored, so this command always answers null.
Result<std::string> cmd_theme_reset(CommandInputs& in) {
    theme_reset(in.app(), in.state());
    return kNullReply;
}

Result<std::string> cmd_theme_import(CommandInputs& in) { return theme_choice_reply(import_style(in.app(), in.state())); }

// The exported path is written as a JSON string. A failure is forwarded as the error.
Result<std::string> cmd_theme_export(CommandInputs& in) {
    auto path = theme_export(in.app(), in.state());
    if (!path) return Err(path.error());
    return json::written([&](json::Writer& w) { w.value(*path); });
}

Result<std::string> cmd_workshop_list(CommandInputs& in) { return workshop_items_reply(workshop_list(in.app())); }

// On success the reply is the item that workshop_publish returns, not the item the page sent.
Result<std::string> cmd_workshop_publish(CommandInputs& in) {
    auto item = workshop_publish(in.app(), in.state(), in.get<WorkshopItem>("item"));
    if (!item) return Err(item.error());
    return json::written([&](json::Writer& w) { write_workshop_item(*item, w); });
}

Result<std::string> cmd_workshop_install(CommandInputs& in) {
    return theme_choice_reply(workshop_install(in.app(), in.state(), in.text("id")));
}

// Nothing from workshop_uninstall is checked, so the reply is null whatever happened.
Result<std::string> cmd_workshop_uninstall(CommandInputs& in) {
    workshop_uninstall(in.app(), in.state(), in.text("id"));
    return kNullReply;
}

// Answers with the item list that workshop_like returns after the like, as an array.
Result<std::string> cmd_workshop_like(CommandInputs& in) {
    return workshop_items_reply(workshop_like(in.app(), in.text("id")));
}

}  // namespace

// Each row gives a command name, the argument keys it declares (text_key for a text, record_key
// with a reader for a structured value) and the function that answers it. The handlers read their
// arguments by those same key names.
std::vector<CommandRow> personal_rows() {
    return {
        {"skin_get", {}, cmd_skin_get},
        {"skin_set", {record_key("payload", read_skin_payload)}, cmd_skin_set},
        {"skin_set_model", {text_key("model")}, cmd_skin_set_model},
        {"skin_reset", {}, cmd_skin_reset},
        {"backgrounds_list", {}, [](CommandInputs& in) -> Result<std::string> {
             return backgrounds_json(backgrounds_list(in.app()));
         }},
        {"backgrounds_add", {}, [](CommandInputs& in) -> Result<std::string> {
             // Takes no arguments from the page. An empty result is answered with null.
             auto added = backgrounds_add(in.app());
             if (!added) return std::string("null");
             return json::written([&](json::Writer& w) { write_background_entry(*added, w); });
         }},
        {"backgrounds_remove", {text_key("id")}, [](CommandInputs& in) -> Result<std::string> {
             return backgrounds_json(backgrounds_remove(in.app(), in.text("id")));
         }},
        {"background_get_data_url", {text_key("path")}, [](CommandInputs& in) -> Result<std::string> {
             // The path comes from the page's "path" argument. When no data URL can be made the
             // reply is null, otherwise it is the URL as a JSON string.
             auto url = background_get_data_url(in.app(), in.text("path"));
             if (!url) return std::string("null");
             return json::written([&](json::Writer& w) { w.value(*url); });
         }},
        {"theme_get", {}, cmd_theme_get},
        {"theme_set", {record_key("theme", read_user_theme_arg)}, cmd_theme_set},
        {"theme_reset", {}, cmd_theme_reset},
        {"theme_import", {}, cmd_theme_import},
        {"theme_export", {}, cmd_theme_export},
        {"workshop_list", {}, cmd_workshop_list},
        {"workshop_publish", {record_key("item", read_workshop_item)}, cmd_workshop_publish},
        {"workshop_install", {text_key("id")}, cmd_workshop_install},
        {"workshop_uninstall", {text_key("id")}, cmd_workshop_uninstall},
        {"workshop_like", {text_key("id")}, cmd_workshop_like},
    };
}

}  // namespace vk::shell
