// Request targets on arbitrary bytes: splitting, percent-decoding and cleaning. Besides the
// sanitizers, it checks what routing relies on: a cleaned path is absolute, has no empty, "."
// or ".." segment, and cleaning it again changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/http_server/path.hpp"
#include "platform/text/escape.hpp"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto parts = platform::http::SplitTarget(target);
    Check(parts.Path.size() + parts.Query.size() <= target.size());
    std::string decoded;
    if (!platform::text::PercentDecode(parts.Path, decoded)) return 0;
    Check(decoded.size() <= parts.Path.size());
    std::string clean;
    platform::http::CleanPath(decoded, clean);
    Check(!clean.empty() && clean.front() == '/');
    const std::string_view inner = std::string_view(clean).substr(1);
    Check(inner.find("//") == std::string_view::npos);
    // Appended rather than "/" + std::string(...), which g++ 12 at -O3 misreads as an
    // overlapping copy (-Wrestrict).
    std::string wrapped = "/";
    wrapped += inner.ends_with('/') ? inner.substr(0, inner.size() - 1) : inner;
    wrapped += '/';
    Check(wrapped == "//" ||
          (wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos));
    Check((clean.size() > 1 && clean.back() == '/') ==
          (!decoded.empty() && decoded.back() == '/' && clean != "/"));
    std::string twice;
    platform::http::CleanPath(clean, twice);
    Check(twice == clean);
    return 0;
}
