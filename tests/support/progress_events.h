#pragma once
// The "game:progress" events an application recorded, as (stage, done, total): what the game
// installation tests compare.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "fake_app_handle.h"

namespace vk::test {

struct Progress {
    std::string stage;
    std::uint64_t done, total;
    bool operator==(const Progress&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Progress& p) {
    return os << "(" << p.stage << ", " << p.done << ", " << p.total << ")";
}

// Every "game:progress" event in the order sent; payloads that do not parse are passed over.
inline std::vector<Progress> progress_events(const FakeAppHandle& app) {
    std::vector<Progress> out;
    for (const auto& e : app.events()) {
        auto v = json::parse(e.payload_json);
        if (e.name != "game:progress" || !v) continue;
        out.push_back({v->find("stage")->as_string(), v->find("done")->as_unsigned(), v->find("total")->as_unsigned()});
    }
    return out;
}

}  // namespace vk::test
