// Command bodies of the store and system queries: argument plumbing and reply writing around
// the store's own functions.
#include "shell/store_commands.h"

#include "services/app_state.h"
#include "services/folders.h"
#include "services/store.h"

namespace vk::shell {

Result<std::string> cmd_store_get(CommandInputs& in) {
    auto store = store_get(in.app(), in.state());
    if (!store) return Err(store.error());
    return json::written([&](json::Writer& w) { write_store_shape(*store, w); });
}

Result<std::string> cmd_store_set_settings(CommandInputs& in) {
    auto settings = store_set_settings(in.app(), in.state(), in.get<json::Value>("patch"));
    if (!settings) return Err(settings.error());
    return json::written([&](json::Writer& w) { write_settings(*settings, w); });
}

Result<std::string> cmd_app_set_last_server(CommandInputs& in) {
    if (auto s = app_set_last_server(in.app(), in.state(), in.text("id")); !s) return Err(s.error());
    return std::string("null");
}

Result<std::string> cmd_app_get_system_memory(CommandInputs& in) {
    auto mb = app_get_system_memory(in.app(), in.state());
    if (!mb) return Err(mb.error());
    return std::to_string(*mb);
}

Result<std::string> cmd_app_get_disk_free(CommandInputs& in) {
    if (auto s = app_get_disk_free(in.app(), in.state(), in.text("path")); !s) return Err(s.error());
    return std::string("null");
}

}  // namespace vk::shell
