/*
 * Builds the parts of the value readers that need no template: the word list for a refusal, and
 * the readers for lengths of time and paths. Each reader is a closure owning its bounds and
 * refusal words, so it can outlive the call that made it.
 */
#include "config/values.hpp"

namespace config {

namespace detail {

std::string Alternatives(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The last word takes " or " even when it is the second of two: "on or off".
        if (i > 0) out.append(i + 1 == words.size() ? " or " : ", ");
        out.append(words[i]);
    }
    return out;
}

}  // namespace detail

Kind<std::chrono::seconds> Duration(std::chrono::seconds least, std::chrono::seconds most,
                                    std::string why) {
    return [least, most,
            why = std::move(why)](std::string_view text) -> Result<std::chrono::seconds, Fault> {
        using std::chrono::seconds;
        constexpr std::pair<char, seconds> UNITS[] = {
            {'s', seconds(1)}, {'m', seconds(60)}, {'h', seconds(3600)}, {'d', seconds(86400)}};
        for (const auto& [letter, unit] : UNITS) {
            if (text.empty() || text.back() != letter) continue;
            // The bound divided by the unit first, so that no product can overflow.
            const auto count = platform::text::ParseWhole(text.substr(0, text.size() - 1),
                                                          static_cast<std::uint64_t>(most / unit));
            // No other unit ends in this letter, so the search stops. With most at 7d, "8d" fails
            // here, as 604800 / 86400 allows 7.
            if (!count) break;
            const seconds length = unit * static_cast<seconds::rep>(*count);
            // The lower bound is compared in seconds: against 10m, "9m" is 540 < 600 and refused.
            if (length < least) break;
            return length;
        }
        return Fault{why, std::nullopt};
    };
}

Kind<std::string> AbsolutePath(std::string why) {
    return [why = std::move(why)](std::string_view text) -> Result<std::string, Fault> {
        if (!text.starts_with('/')) return Fault{why, std::nullopt};
        return std::string(text);
    };
}

}  // namespace config
