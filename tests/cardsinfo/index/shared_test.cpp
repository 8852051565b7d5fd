// One index shared by several threads, as the bot's event loops share it: lookups of every kind
// at once give what they give one at a time (and, under ThreadSanitizer, touch nothing shared
// but what the build left).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cardsinfo/index/card_index.hpp"
#include "support/index_cards.hpp"

namespace {

using cardsinfo::index::CardIndex;
using cardsinfo::index::Lookup;

// Everything a lookup answers, in one text, for comparing answers.
std::string said(const Lookup& lookup) {
    std::string text = std::to_string(static_cast<int>(lookup.What)) + "/" +
                       std::string(cardsinfo::index::StepName(lookup.By)) + "/" + lookup.CardName;
    for (const auto& candidate : lookup.Candidates) text += "|" + candidate;
    return text;
}

std::vector<std::string> everyKind(const CardIndex& index) {
    static const char* const TEXTS[] = {
        "Lightning Bolt",
        "jotun grunt",
        "\xD1\x83\xD0\xB4\xD0\xB0\xD1\x80 \xD0\xBC\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD0\xB8",
        "lightnig bolt",
        "aust com",
        "command",
        "Elfh vjkybb",
        "xyzzy plugh",
        "dawn"};
    std::vector<std::string> answers;
    for (const char* text : TEXTS) answers.push_back(said(index.FindName(text)));
    answers.push_back(said(index.FindPrinting("XLN", "96")));
    for (const char* name : {"Costly Plunder", "Lightning Bolt"}) {
        std::string offers;
        for (const auto& offer : index.Offers(name).value_or(std::vector<cardsinfo::CardPrice>{})) {
            offers += offer.Edition + " " + std::to_string(offer.Price) + " " + offer.Link + ";";
        }
        answers.push_back(offers);
    }
    return answers;
}

TEST(SharedIndexTest, ThreadsLookingUpAtOnceGetWhatOneGets) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures here";
    const std::shared_ptr<const CardIndex> index = indextest::buildTestIndex();
    ASSERT_TRUE(index);
    const auto want = everyKind(*index);
    constexpr std::size_t THREADS = 4;
    std::vector<std::vector<std::vector<std::string>>> got(THREADS);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        // Each thread holds its own reference, as a loop holds the index it took.
        threads.emplace_back([&got, t, mine = index] {
            for (int round = 0; round < 20; ++round) got[t].push_back(everyKind(*mine));
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& rounds : got) {
        for (const auto& answers : rounds) EXPECT_EQ(answers, want);
    }
}

}  // namespace
