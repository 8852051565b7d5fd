#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "platform/errors.hpp"

namespace testsupport {

// Whether a parsed double is what a table row wants: a failure for nullopt, any NaN for NaN,
// else the same value with the same sign.
inline testing::AssertionResult ParsedAs(const platform::Result<double>& got,
                                         std::optional<double> want) {
    if (!want) {
        if (!got) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "parsed as " << *got << ", wanted a failure";
    }
    if (!got) return testing::AssertionFailure() << "failed: " << got.error().message();
    if (std::isnan(*want) ? std::isnan(*got)
                          : (*got == *want && std::signbit(*got) == std::signbit(*want))) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "parsed as " << *got << ", wanted " << *want;
}

}  // namespace testsupport
