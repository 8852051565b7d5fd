#pragma once

#include <string_view>

#include "platform/json/record.hpp"

namespace reference {

// platform::json::Decode, built on boost::json::basic_parser instead. `conclusive` is false
// when Boost.JSON refused a text for a limit of its own (an exponent it cannot hold, nesting past
// its depth bound where the rules have a higher one), not for the grammar: the outcome says
// nothing then.
platform::json::Outcome Decode(std::string_view text, const platform::json::Target& into,
                               const platform::json::Rules& rules, bool& conclusive);

}  // namespace reference
