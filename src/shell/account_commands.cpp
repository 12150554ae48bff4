// Command rows of the account and self-update area.
#include "shell/dispatcher.h"

namespace vk::shell {

std::vector<CommandRow> account_rows() {
    return {
        pending("auth_login", {text_key("nick"), text_key("password")}),
        pending("auth_register", {text_key("nick"), text_key("password")}),
        pending("auth_restore"),
        pending("auth_logout"),
        pending("update_check"),
        pending("update_install"),
    };
}

}  // namespace vk::shell
