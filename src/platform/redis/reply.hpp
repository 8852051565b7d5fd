#pragma once

#include <string>
#include <vector>

namespace platform::redis {

// One decoded RESP2 reply. A top-level error or nil reply never reaches callers as a Reply
// (Client::Execute turns them into Errc::Redis and Errc::NotFound); inside an array they keep
// their own kinds.
struct Reply {
    enum class Kind { String, Status, Integer, Nil, Error, Array };

    Kind Type = Kind::Nil;
    std::string Text;  // String (bulk), Status, Error
    long long Integer = 0;
    std::vector<Reply> Elements;  // Array

    bool operator==(const Reply&) const = default;
};

}  // namespace platform::redis
