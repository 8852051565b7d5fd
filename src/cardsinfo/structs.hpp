#pragma once

#include <string>

namespace cardsinfo {

// One offer of a card in the store. As the scraper fills it: Name is the untrimmed text of the
// offer's name cell (never shown to users), Price is finite and never 0, Link is the href
// exactly as the page gives it (possibly relative), Edition is trimmed, and none of the texts
// is empty.
struct CardPrice {
    std::string Name;
    double Price = 0;
    std::string Link;
    std::string Edition;

    bool operator==(const CardPrice&) const = default;
};

// The two members of a card document that the bot reads.
struct Card {
    std::string Name;
    std::string Layout;

    // The display name: for a "transform" card the first "//" becomes "|", so that
    // "Front // Back" reads "Front | Back"; every other layout keeps the name as it is.
    std::string getName() const;
};

}  // namespace cardsinfo
