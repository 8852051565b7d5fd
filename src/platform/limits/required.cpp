/*
 * Looks up a client's named limits once and hands them back by value, or ends the process when the
 * limiter cannot supply the whole selection.
 */
#include "platform/limits/required.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::limits {

LimitSet RequireLimits(const Limiter& limiter, std::initializer_list<std::string_view> names,
                       std::string_view client) {
    auto selected = limiter.Select(names);
    if (selected) return *selected;
    std::string wanted;
    for (const auto name : names) {
        if (!wanted.empty()) wanted += ", ";
        wanted.append(name);
    }
    // The length goes along with the pointer because a string_view need not end in a null
    // character.
    std::fprintf(stderr, "cardbot: %.*s needs a limiter with the limits %s\n",
                 static_cast<int>(client.size()), client.data(), wanted.c_str());
    std::abort();
}

}  // namespace platform::limits
