// Command rows of personalisation: skins, backgrounds, themes and the workshop.
#include "services/store.h"
#include "shell/dispatcher.h"

namespace vk::shell {

std::vector<CommandRow> personal_rows() {
    // Record arguments whose readers come with their areas: until then any JSON value passes.
    return {
        pending("skin_get"),
        pending("skin_set", {any_key("payload")}),
        pending("skin_set_model", {text_key("model")}),
        pending("skin_reset"),
        pending("backgrounds_list"),
        pending("backgrounds_add"),
        pending("backgrounds_remove", {text_key("id")}),
        pending("background_get_data_url", {text_key("path")}),
        pending("theme_get"),
        pending("theme_set", {record_key("theme", read_user_theme)}),
        pending("theme_reset"),
        pending("theme_import"),
        pending("theme_export"),
        pending("workshop_list"),
        pending("workshop_publish", {any_key("item")}),
        pending("workshop_install", {text_key("id")}),
        pending("workshop_uninstall", {text_key("id")}),
        pending("workshop_like", {text_key("id")}),
    };
}

}  // namespace vk::shell
