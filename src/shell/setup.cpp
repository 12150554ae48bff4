#include "shell/setup.h"

#include "services/app_state.h"

namespace vk::shell {

void setup_app(AppHandle&, const StateRegistrar& register_state) {
    StoreShape store;
    if (store.lastVersion.empty()) store.lastVersion = "1.21.1";
    register_state(std::make_shared<AppState>(std::move(store)));
}

}  // namespace vk::shell
