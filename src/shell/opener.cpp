/*
 * Checks whether a URL starts with a mailto, tel, http or https scheme.
 */
#include <regex>

#include "shell/shell.h"

namespace vk::shell {

bool opener_pattern_allows(std::string_view url) {
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(url.begin(), url.end(), pattern);
}

}  // namespace vk::shell
