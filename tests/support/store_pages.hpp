#pragma once
// What the fakes of Scryfall and the store answer in the dialogue tests, and the replies the bot
// makes of it. Header-only, so any test binary can use it without linking anything new.

#include <string>
#include <string_view>

namespace testsupport {

// A results page of the store with `count` offers: each row's link text is `name`, the offers are
// priced 1, 2, ... dollars in editions "Edition 1", "Edition 2", ... followed by `afterEdition`,
// and the rows alternate the two row classes.
inline std::string ResultsPage(int count, std::string_view name = "Card",
                               std::string_view afterEdition = "") {
    std::string page = "<html><body><table>";
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        page += std::string("<tr class=\"") + (i % 2 == 1 ? "deckdbbody_row" : "deckdbbody2_row") +
                "\"><td class=\"search_results_1\"><b><a href=\"/p/" + n + "\">" +
                std::string(name) + "</a></b></td><td class=\"search_results_2\">Edition " + n +
                std::string(afterEdition) + "</td><td class=\"search_results_9\">$" + n +
                "</td></tr>\n";
    }
    return page + "</table></body></html>";
}

// What a reply says after the card's name when the store lists ResultsPage(3): the count and the
// offers, odd rows first, then even ones.
inline std::string OfferLines() {
    return "Результатов: 3\n1. Edition 1: $1\n/p/1\n2. Edition 3: $3\n/p/3\n"
           "3. Edition 2: $2\n/p/2\n";
}

// The reply to a question about `name` when the store lists ResultsPage(3).
inline std::string OffersReply(std::string_view name) {
    return "Оригинальное название: " + std::string(name) + "\n" + OfferLines();
}

// The reply to a question about `name` when there are no offers (none found, or no page).
inline std::string NoOffersReply(std::string_view name) {
    return "Оригинальное название: " + std::string(name) + "\nРезультатов: 0\n";
}

// A card document of Scryfall's for a card `name` of `layout`.
inline std::string CardJson(std::string_view name, std::string_view layout = "normal") {
    const auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"";
    };
    return R"({"object":"card","name":)" + quoted(name) + R"(,"layout":)" + quoted(layout) + "}";
}

}  // namespace testsupport
