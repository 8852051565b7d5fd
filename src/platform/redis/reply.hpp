#pragma once

#include <string>
#include <vector>

namespace platform::redis {

// One decoded RESP2 reply. A top-level error reply never reaches callers as a Reply
// (Client::Execute turns it into Errc::Redis); inside an array it keeps its own kind. A nil is a
// Reply of its own kind at any level.
struct Reply {
    enum class Kind { String, Status, Integer, Nil, Error, Array };

    Kind Type = Kind::Nil;
    std::string Text;  // String (bulk), Status, Error
    long long Integer = 0;
    std::vector<Reply> Elements;  // Array

    bool operator==(const Reply&) const = default;
};

}  // namespace platform::redis
