#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// A request target split into its raw path and its raw query (without the "?"). The absolute
// form ("http://host/p?q") gives the path after the authority ("/p"); "*" and the authority form
// give themselves as the path.
struct TargetParts {
    std::string_view Path;
    std::string_view Query;
};
TargetParts SplitTarget(std::string_view target) noexcept;

// The path with runs of "/" made one, "." segments dropped, each ".." segment removing the
// segment before it (never above the root), a leading "/" added and a trailing "/" kept, into
// `out` (replaced). "" and "/" give "/"; "a/./b/../c/" gives "/a/c/".
void CleanPath(std::string_view in, std::string& out);

}  // namespace platform::http
