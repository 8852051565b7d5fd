#pragma once
// How gtest shows the result of a read that may find nothing (a Redis GET, a cache lookup): the
// text, "nothing", or the error. Found by argument-dependent lookup, hence the namespace.

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <boost/system/result.hpp>

namespace boost::system {

inline void PrintTo(const result<std::optional<std::string>>& read, std::ostream* os) {
    if (!read) {
        *os << "error " << read.error().message();
    } else if (!*read) {
        *os << "nothing";
    } else {
        *os << testing::PrintToString(**read);
    }
}

}  // namespace boost::system
