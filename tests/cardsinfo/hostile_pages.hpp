#pragma once
// Pages that a store answering in bad faith (or anyone on the plain-HTTP path) could send, made
// on the spot so that no megabytes are checked in, and the peak memory that a test or the
// scraper benchmark reads around one parse. Header-only: the scraper tests and scraper_bench
// include it.

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace testsupport {

// <div>, `opened` distinct <b id=N>, </div>, then `paragraphs` times <div>x</div>: the tree
// builder rebuilds every open formatting element for each x, so the tree grows as
// opened x paragraphs (91 KB with the defaults; gigabytes unbounded).
inline std::string FormattingPage(int opened = 4000, int paragraphs = 4000) {
    std::string page = "<div>";
    for (int i = 0; i < opened; ++i) page += "<b id=" + std::to_string(i) + ">";
    page += "</div>";
    for (int i = 0; i < paragraphs; ++i) page += "<div>x</div>";
    return page;
}

// The innermost row of NestedRowsPage: a whole offer, its name `name`.
inline std::string InnermostOffer(std::string_view name = "N") {
    return "<table><tr class=\"deckdbbody2_row\"><td class=\"search_results_1\"><b><a "
           "href=\"/p\">" +
           std::string(name) +
           "</a></b><td class=\"search_results_2\">E<td class=\"search_results_9\">$1</table>";
}

// `levels` odd result rows, each in a table in a cell of the one above, around `innermost`.
// Every row's cells are the first ones of its subtree, so every level finds the innermost
// row's cells; a walk of each row's subtree per row costs levels squared.
inline std::string NestedRowsPage(int levels, std::string_view innermost = InnermostOffer()) {
    std::string page;
    for (int i = 0; i < levels; ++i) page += "<table><tr class=\"deckdbbody_row\"><td>";
    return page + std::string(innermost);
}

// `depth` nested divs: each start tag looks for a p through every open element.
inline std::string NestedDivsPage(int depth) {
    std::string page;
    for (int i = 0; i < depth; ++i) page += "<div>";
    return page;
}

// One element with `count` attributes: each is checked against all earlier ones.
inline std::string ManyAttributesPage(int count) {
    std::string page = "<p";
    for (int i = 0; i < count; ++i) page += " a" + std::to_string(i) + "=1";
    return page + ">";
}

// `depth` open divs and a b, then `chars` bytes of text: each character looks for the b
// through the stack of open elements, and the text's buffer is the only allocation (it doubles
// now and then), so the parse runs for seconds without calling the allocator.
inline std::string DeepTextPage(int depth, int chars) {
    return NestedDivsPage(depth) + "<b>" + std::string(static_cast<std::size_t>(chars), 'x');
}

// A value in kB of /proc/self/status ("VmHWM", "VmRSS"), in bytes; 0 when unreadable.
inline std::size_t StatusBytes(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            std::istringstream fields(line.substr(key.size() + 1));
            std::size_t kb = 0;
            fields >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

// How far the resident set grew above its size at construction, at its peak: the kernel's
// high-water mark is reset to the current size first ("5" to clear_refs).
class PeakGrowth {
public:
    PeakGrowth() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_ = StatusBytes("VmRSS");
    }
    std::size_t Bytes() const {
        const std::size_t peak = StatusBytes("VmHWM");
        return peak > start_ ? peak - start_ : 0;
    }

private:
    std::size_t start_ = 0;
};

}  // namespace testsupport
