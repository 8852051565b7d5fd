// The whole page path with its bounds on, set small by the input so that parses are given up
// at every point of the tree construction: what an abandoned parse leaves (AddressSanitizer and
// LeakSanitizer watch its memory), what a bounded parse gives (the same offers as without the
// bounds), and the one walk over the tree against the row-by-row rules.
//
// Input: one byte for the tree's budget (1 KiB << (b % 16), up to 32 MiB), one for the CPU
// time (b % 4 == 0: 1 ns, which stops the parse at the timer's first tick if it lasts that long;
// otherwise the default 2 s), then as scgpage_fuzz: an optional Content-Type line (a line feed
// within the first 128 bytes) and the body.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/scgprices_internal.hpp"
#include "check.hpp"

using fuzz::Check;
namespace html = platform::html;

namespace {

// The offers as the rules give them row by row (each cell found by a search of its row's
// subtree), the reference for the one walk of fetchPrices.
std::vector<cardsinfo::CardPrice> rowByRow(const html::HtmlDocument& doc) {
    std::vector<cardsinfo::CardPrice> prices;
    for (html::Node row : cardsinfo::detail::getPriceContainers(doc)) {
        auto offer = cardsinfo::detail::buildCardPrice(
            cardsinfo::detail::parseName(row), cardsinfo::detail::parseEdition(row),
            cardsinfo::detail::parsePrice(row), cardsinfo::detail::parseLink(row));
        if (cardsinfo::detail::isValidPrice(offer)) prices.push_back(std::move(offer));
    }
    return prices;
}

// The row-by-row search is quadratic in the nesting of rows; beyond this the run would be
// spent there.
constexpr std::size_t REFERENCE_BYTES = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    html::ParseLimits limits;
    limits.MaxTreeBytes = std::size_t{1024} << (data[0] % 16);
    if (data[1] % 4 == 0) limits.MaxCpuTime = std::chrono::nanoseconds(1);
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string_view contentType;
    if (const auto nl = input.substr(0, 128).find('\n'); nl != std::string_view::npos) {
        contentType = input.substr(0, nl);
        input.remove_prefix(nl + 1);
    }

    const auto bounded = cardsinfo::detail::parsePage(std::string(input), contentType, limits);
    if (input.empty()) {
        Check(!bounded && bounded.error() == platform::Errc::Parse);
        return 0;
    }
    if (!bounded) {
        Check(bounded.error() == platform::Errc::Exhausted ||
              bounded.error() == platform::Errc::Timeout);
    } else {
        for (const auto& p : *bounded) {
            Check(!p.Name.empty() && !p.Edition.empty() && !p.Link.empty());
            Check(p.Price != 0 && std::isfinite(p.Price));
        }
    }

    // The same page without the small bounds: a bounded parse that succeeded gave just this.
    const auto doc = html::HtmlDocument::Parse(std::string(input), contentType);
    if (!doc) return 0;
    const auto walked = cardsinfo::detail::fetchPrices(*doc);
    if (bounded) Check(walked && *walked == *bounded);
    if (walked && input.size() <= REFERENCE_BYTES) Check(*walked == rowByRow(*doc));
    return 0;
}
