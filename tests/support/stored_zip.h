#pragma once
// Small ZIP archives for tests: every entry stored (no compression), names in UTF-8, regular
// files with mode 0644. Enough for archives the launcher unpacks (bundles, config archives).
#include <string>
#include <utility>
#include <vector>

#include "zip_builder.h"

namespace vk::test {

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<ZipItem> items;
    for (const auto& [name, data] : entries) items.push_back({.name = name, .data = data, .unix_mode = 0100644});
    return make_zip(items);
}

}  // namespace vk::test
