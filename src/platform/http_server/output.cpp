#include "platform/http_server/output.hpp"

#include <cstdint>
#include <cstring>

namespace platform::http {

void WriteNote(int fd, std::string_view text) {
    std::string line(SERVER_TAG);
    line.append(" ").append(text).append("\n");
    WriteWhole(fd, line);
}

void AppendDecimal(std::string& out, std::uint64_t value) {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

namespace {

// Whether any of the eight bytes in `word` is below 0x20 or is 0x7F (the classic bit tricks:
// a byte below n borrows into its top bit when n is subtracted).
bool anyUnprintable(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const std::uint64_t below = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t del = word ^ (ones * 0x7F);
    return (below | ((del - ones) & ~del & highs)) != 0;
}

bool unprintable(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

}  // namespace

void AppendPrintable(std::string& out, std::string_view text) {
    constexpr char hex[] = "0123456789abcdef";
    // Runs of printable bytes, the whole text as a rule, are appended at once.
    while (!text.empty()) {
        std::size_t run = 0;
        for (std::uint64_t word = 0; run + 8 <= text.size(); run += 8) {
            std::memcpy(&word, text.data() + run, 8);
            if (anyUnprintable(word)) break;
        }
        while (run < text.size() && !unprintable(text[run])) ++run;
        out.append(text.substr(0, run));
        if (run == text.size()) return;
        const auto b = static_cast<unsigned char>(text[run]);
        out.append("\\x");
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
        text.remove_prefix(run + 1);
    }
}

}  // namespace platform::http
