#include "platform/http_server/path.hpp"

#include "platform/text/escape.hpp"

namespace platform::http {
namespace {

bool isSchemeChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

TargetParts SplitTarget(std::string_view target) noexcept {
    if (!target.empty() && target.front() != '/') {
        // absolute form: scheme "://" authority path; the scheme starts with a letter
        const auto colon = target.find("://");
        bool scheme =
            colon != std::string_view::npos && colon > 0 &&
            ((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'));
        for (std::size_t i = 0; scheme && i < colon; ++i) scheme = isSchemeChar(target[i]);
        if (scheme) {
            const auto pathAt = target.find_first_of("/?", colon + 3);
            target = pathAt == std::string_view::npos ? std::string_view() : target.substr(pathAt);
        }
    }
    const auto question = target.find('?');
    if (question == std::string_view::npos) return {target, {}};
    return {target.substr(0, question), target.substr(question + 1)};
}

void CleanPath(std::string_view in, std::string& out) {
    // Not assign("/"): g++ 12 at -O2 takes that for an overlapping copy (-Wrestrict).
    out.clear();
    out.push_back('/');
    std::size_t i = 0;
    while (i < in.size()) {
        const std::size_t end = std::min(in.find('/', i), in.size());
        const std::string_view segment = in.substr(i, end - i);
        i = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (out.size() > 1) {
                out.pop_back();  // the "/" after the last segment
                out.erase(out.rfind('/') + 1);
            }
            continue;
        }
        out.append(segment);
        out.push_back('/');
    }
    // Each kept segment was written with a "/" after it; the last one stays only when the
    // input itself ended in "/".
    if (out.size() > 1 && in.back() != '/') out.pop_back();
}

}  // namespace platform::http
