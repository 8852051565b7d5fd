/*
 * Prints a table of figures as aligned text lines and formats numbers for it.
 */
#include "bot/table.hpp"

#include <charconv>
#include <cstdio>
#include <string>

namespace botbench {

namespace {

constexpr int LABEL_WIDTH = 52;
constexpr int INDENT = 2;

}  // namespace

void Print(const Table& table) {
    std::printf("\n-- %s\n", table.Title.c_str());
    for (const auto& row : table.Rows) {
        // What the indent gains the label's width loses, so values line up at every depth: 2 + 52
        // at depth 0, 4 + 50 at depth 1.
        const int indent = INDENT * (1 + row.Depth);
        const int width = LABEL_WIDTH - INDENT * row.Depth;
        char head[512];
        if (row.Value.empty() && row.Unit.empty()) {
            std::snprintf(head, sizeof head, "%*s%-*s", indent, "", width, row.Label.c_str());
        } else {
            std::snprintf(head, sizeof head, "%*s%-*s %10s %-6s", indent, "", width,
                          row.Label.c_str(), row.Value.c_str(), row.Unit.c_str());
        }
        std::string line = std::string(head) + " " + row.Note;
        // On a line of blanks only, npos + 1 wraps to 0 and all of it goes.
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

// A number too long for the buffer gives "?"; the decimal point is a dot in any locale.
std::string Fixed(double value, int decimals) {
    char text[64];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace botbench
