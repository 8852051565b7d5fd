// Request targets on arbitrary bytes: splitting, percent-decoding and cleaning. Besides the
// sanitizers, it checks what routing relies on: a cleaned path is absolute, has no empty, "."
// or ".." segment, and cleaning it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http_server/path.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto parts = platform::http::SplitTarget(target);
    check(parts.Path.size() + parts.Query.size() <= target.size());
    std::string decoded;
    if (!platform::http::PercentDecode(parts.Path, decoded)) return 0;
    check(decoded.size() <= parts.Path.size());
    std::string clean;
    platform::http::CleanPath(decoded, clean);
    check(!clean.empty() && clean.front() == '/');
    const std::string_view inner = std::string_view(clean).substr(1);
    check(inner.find("//") == std::string_view::npos);
    const std::string wrapped =
        "/" + std::string(inner.ends_with('/') ? inner.substr(0, inner.size() - 1) : inner) + "/";
    check(wrapped == "//" ||
          (wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos));
    check((clean.size() > 1 && clean.back() == '/') ==
          (!decoded.empty() && decoded.back() == '/' && clean != "/"));
    std::string twice;
    platform::http::CleanPath(clean, twice);
    check(twice == clean);
    return 0;
}
