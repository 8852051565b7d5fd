// The local card index: how well the matcher finds the card a member means, how fast a lookup
// answers, what a build of default_cards costs in time, and what the index holds in memory.
// Prints figures and asserts nothing.
//
//   card_index_bench [--names en_names.txt] [--printings 100000] [--data DIR] [--misses]
//
// The index is built the way the bot builds it, from gzip files in Scryfall's card format on
// disk: every name of the names file (19,075 real English card names) with `printings` printings
// in all (generated: sets, numbers, prices, links, about 5 KB of members a card like the real
// ones), and a Russian printing of every card whose printed name is generated from Russian words
// (no file of real Russian names is at hand: see tests/support/bulk_cards.hpp). The files are
// made once into DIR (by default beside this program) and reused.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cardsinfo/index/card_index.hpp"
#include "cardsinfo/index/keyboard.hpp"
#include "cardsinfo/structs.hpp"
#include "platform/text/utf8.hpp"
#include "proc.hpp"
#include "support/bulk_cards.hpp"

namespace {

using cardsinfo::index::CardIndex;
using cardsinfo::index::Lookup;
using Clock = std::chrono::steady_clock;

// Defaults for a run without flags; main overwrites a field when its flag is given. Names and Data
// come from macros set at build time. Printings also goes into the names of the data files, so
// another number makes its own pair of files and leaves the earlier pair in place.
struct Options {
    std::filesystem::path Names = CARDBOT_NAMES_FILE;
    std::size_t Printings = 100'000;
    std::filesystem::path Data = CARDBOT_BENCH_DATA;
};

// VmRSS is what is resident at the moment of the call, VmHWM the highest it has been since the
// start or since the last resetPeak. Both are in units of 1024 bytes, which is why mb divides by
// 1024.
long rssKb() { return bench::StatusKb(getpid(), "VmRSS"); }
long peakKb() { return bench::StatusKb(getpid(), "VmHWM"); }

// Resets the peak resident size the kernel reports (VmHWM) to the resident size now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// What the files hold, and each card's name as the bot says it.
struct Corpus {
    // The position in this list identifies a card throughout the program: Russian is brought into
    // the same order at the end of makeCorpus, and makeQueries walks both lists with one index.
    std::vector<std::string> English;             // the names file
    std::vector<std::string> Russian;             // Russian[i] is the printed name of English[i]
    // A lookup answers with this name, not with the one in the names file, so it is the name that
    // results are compared with. makeQueries reads it with at(), which throws for a name that got
    // no printing.
    std::map<std::string, std::string> CardName;  // English name -> Card::getName
    std::filesystem::path DefaultFile;
    std::filesystem::path ForeignFile;
    // Stays 0 after makeCorpus; main fills it in while it times the plain read of the file.
    double Bytes = 0;  // of default_cards, inflated
};

// The cards are generated on each run even if the files are already there, because the names and
// the expected answers come from them. Reusing the files therefore rests on the generators giving
// the same cards for the same arguments: change the constants 7 or 3, or a generator, and the
// version in the tag has to change too.
Corpus makeCorpus(const Options& options) {
    Corpus corpus;
    corpus.English = testsupport::ReadCardNames(options.Names);
    corpus.Russian = testsupport::GeneratedRussianNames(corpus.English.size(), 7);
    const auto cards = testsupport::DefaultCardsOf(corpus.English, options.Printings, 3);
    for (const auto& card : cards) {
        // emplace keeps the first entry for a name, so further printings of the same card change
        // nothing here.
        corpus.CardName.emplace(card.Name, cardsinfo::Card{card.Name, card.Layout}.getName());
    }
    std::filesystem::create_directories(options.Data);
    // The generator's version is in the name: files of an older generator are not reused.
    const std::string tag =
        "g2-" + std::to_string(options.Printings) + "-" + std::to_string(corpus.English.size());
    // With 100,000 printings and 19,075 names this gives default-cards-g2-100000-19075.json.gz.
    corpus.DefaultFile = options.Data / ("default-cards-" + tag + ".json.gz");
    corpus.ForeignFile = options.Data / ("foreign-ru-" + tag + ".json.gz");
    // Runs on from the first file into the second, so cards written in one run do not share a
    // number.
    std::uint64_t serial = 0;
    if (!std::filesystem::exists(corpus.DefaultFile)) {
        std::printf("writing %s ...\n", corpus.DefaultFile.c_str());
        // Written under a .part name and renamed once closed: a run that is interrupted leaves a
        // .part file, which the exists() test above does not see, so a half-written file is not
        // taken for a finished one. Close has to come before the rename, or the end of the stream
        // could still be missing under the final name.
        testsupport::BulkFileWriter writer(corpus.DefaultFile.string() + ".part", true);
        for (const auto& card : cards) writer.Add(testsupport::CardObjectJson(card, serial++));
        writer.Close();
        std::filesystem::rename(corpus.DefaultFile.string() + ".part", corpus.DefaultFile);
    }
    if (!std::filesystem::exists(corpus.ForeignFile)) {
        testsupport::BulkFileWriter writer(corpus.ForeignFile.string() + ".part", true);
        for (const auto& card : testsupport::ForeignPrintingsOf(cards, corpus.Russian)) {
            writer.Add(testsupport::CardObjectJson(card, serial++));
        }
        writer.Close();
        std::filesystem::rename(corpus.ForeignFile.string() + ".part", corpus.ForeignFile);
    }
    // ForeignPrintingsOf names the cards in the order of their first printing: put the Russian
    // names in the order of the English ones.
    std::vector<std::string> russianOf(corpus.English.size());
    // English name to its position in the names file.
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < corpus.English.size(); ++i) place[corpus.English[i]] = i;
    std::size_t next = 0;
    std::map<std::string, bool> seen;
    // Walks the printings and hands out the generated names at the first sight of each card. If
    // English is A, B, C and the printings first show B, then A, then C, then B gets Russian[0], A
    // gets Russian[1] and C gets Russian[2], so the reordered list is Russian[1], Russian[0],
    // Russian[2]. Without this step a Russian query would be checked against some other card.
    for (const auto& card : cards) {
        if (seen[card.Name]) continue;
        seen[card.Name] = true;
        russianOf[place[card.Name]] = corpus.Russian[next++];
    }
    corpus.Russian = std::move(russianOf);
    return corpus;
}

// --- Typing mistakes -----------------------------------------------------------------------

std::u32string decode(const std::string& utf8) {
    // The edits work on code points, since cutting or swapping single bytes of a Cyrillic letter
    // would give broken UTF-8 and not a typing mistake.
    std::u32string out;
    for (std::size_t at = 0; at < utf8.size();) {
        // The floor of 1 keeps the loop moving when the length comes back as 0; such a byte is
        // then taken over as a character of its own value.
        const std::size_t n = std::max<std::size_t>(
            1, platform::text::ValidSequenceLength(std::string_view(utf8).substr(at)));
        const auto lead = static_cast<unsigned char>(utf8[at]);
        // The lead byte of a sequence of n bytes keeps its low 7 - n bits: the mask is 0x1F for
        // two bytes, 0x0F for three, 0x07 for four. Each following byte adds six bits. The
        // Cyrillic а is D0 B0: 0xD0 & 0x1F is 0x10, shifted by six it is 0x400, and with 0x30 from
        // the second byte it becomes 0x430.
        char32_t c = n == 1 ? lead : lead & (0xFFu >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[at + k]) & 0x3Fu);
        }
        out.push_back(c);
        at += n;
    }
    return out;
}

// The way back from decode, so that an edited name is a UTF-8 query again.
std::string encode(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) platform::text::AppendCodePoint(out, c);
    return out;
}

// ASCII letters and the Cyrillic block. Digits, blanks, punctuation and accented Latin letters do
// not count, so withEdit does not pick them for a deletion, a substitution or a swap.
bool isLetter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0x400 && c <= 0x4FF);
}

// The order matters: EDIT_NAMES, Queries::OneEdit and the casts from 0 to 3 all go by these
// values, so a new kind has to be added in each of those places.
enum class Edit { Deletion, Insertion, Substitution, Transposition };
const char* const EDIT_NAMES[] = {"deletion", "insertion", "substitution", "transposition"};

// The name with one edit of that kind, at a random place among its letters, the letter put in
// taken from the name's alphabet.
std::string withEdit(const std::string& name, Edit edit, std::mt19937& random) {
    std::u32string text = decode(name);
    // One character at or above U+0400 makes the whole name Cyrillic for the choice of letters,
    // even if it has Latin ones as well.
    const bool cyrillic =
        std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= 0x400; });
    const auto letter = [&] {
        // Lower-case letters in both cases. The 32 code points from а on are а to я; ё lies
        // outside that range and is not drawn.
        return cyrillic ? static_cast<char32_t>(U'а' + random() % 32)
                        : static_cast<char32_t>(U'a' + random() % 26);
    };
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isLetter(text[i])) letters.push_back(i);
    }
    // Without a letter there is nothing to mistype, and the modulo below would divide by zero. The
    // name then goes into the queries unchanged.
    if (letters.empty()) return name;
    // Drawn for all four kinds, though only deletion and substitution use it. Each draw moves the
    // shared generator on, so adding or dropping one changes every later query and with it the
    // figures to compare with.
    const std::size_t at = letters[random() % letters.size()];
    switch (edit) {
        case Edit::Deletion:
            text.erase(at, 1);
            break;
        case Edit::Insertion:
            // The place is one of the size + 1 gaps of the whole text, both ends included, so a
            // letter may also land next to a blank or a comma.
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(random() % (text.size() + 1)),
                        letter());
            break;
        case Edit::Substitution: {
            // Draws again while the letter is the old one or its other case, which would be no
            // real substitution. Upper and lower case lie 32 apart in ASCII and in the main
            // Cyrillic letters: for 'B' (66) both 66 and 98 are refused.
            char32_t c = letter();
            while (c == text[at] || c == text[at] + 32 || c + 32 == text[at]) c = letter();
            text[at] = c;
            break;
        }
        case Edit::Transposition: {
            // Neighbours that are both letters and differ: swapping the two t's of "Battle" would
            // leave the name as it was.
            std::vector<std::size_t> pairs;
            for (std::size_t i = 0; i + 1 < text.size(); ++i) {
                if (isLetter(text[i]) && isLetter(text[i + 1]) && text[i] != text[i + 1])
                    pairs.push_back(i);
            }
            // A name with no such pair gets a substitution instead and is still counted under
            // transposition. The recursion ends there, as a substitution does not call withEdit
            // again.
            if (pairs.empty()) return withEdit(name, Edit::Substitution, random);
            const std::size_t i = pairs[random() % pairs.size()];
            std::swap(text[i], text[i + 1]);
            break;
        }
    }
    return encode(text);
}

// --- Quality ---------------------------------------------------------------------------------

struct Tally {
    // Add raises exactly one of these four for a lookup with a known outcome, so their sum is the
    // number of queries. AmbiguousWithRight is a part of Ambiguous and stays out of the sum.
    std::size_t Right = 0, Wrong = 0, Ambiguous = 0, None = 0;
    std::size_t AmbiguousWithRight = 0;  // the right card among the suggestions
    std::size_t All() const { return Right + Wrong + Ambiguous + None; }
    void Add(const Lookup& found, const std::string& want) {
        switch (found.What) {
            case Lookup::Outcome::Found:
                // For a query with an empty Want, the random letters, any card found counts as
                // Wrong.
                ++(found.CardName == want ? Right : Wrong);
                break;
            case Lookup::Outcome::Ambiguous:
                ++Ambiguous;
                if (std::find(found.Candidates.begin(), found.Candidates.end(), want) !=
                    found.Candidates.end()) {
                    ++AmbiguousWithRight;
                }
                break;
            case Lookup::Outcome::NotFound:
                ++None;
                break;
        }
    }
};

void printTally(const char* what, const Tally& t) {
    // Shares of all queries, also for the ambiguous ones with the right card: 200 queries with 10
    // ambiguous, 8 of them holding the card, print as 5.000% and 4.000%. The floor of 1 makes an
    // empty list print zeros and not divide by zero.
    const auto pct = [&](std::size_t n) {
        return 100.0 * static_cast<double>(n) /
               static_cast<double>(std::max<std::size_t>(1, t.All()));
    };
    std::printf(
        "  %-44s %6zu  right %7.3f%%  wrong %6.3f%%  ambiguous %6.3f%% (%.3f%% with the card)  "
        "none %6.3f%%\n",
        what, t.All(), pct(t.Right), pct(t.Wrong), pct(t.Ambiguous), pct(t.AmbiguousWithRight),
        pct(t.None));
}

// The queries of one kind with the card each means.
struct Query {
    std::string Text;
    // The card name expected, in the form of Corpus::CardName; empty when no card is meant.
    std::string Want;
};

struct Queries {
    std::vector<Query> ExactEnglish, ExactRussian, LayoutEnglish, LayoutRussian;
    // Indexed by the value of Edit.
    std::vector<Query> OneEdit[4];
    std::vector<Query> OneEditRussian;
    std::vector<Query> TwoEdits, TwoEditsRussian;
    std::vector<Query> Partial, OwnWord, Nothing;
};

// The words of a name as a member would type them: lower-case ASCII, apostrophes and stops
// dropped, split at everything else.
std::vector<std::string> wordsOf(const std::string& name) {
    // Starts with one empty word so that back() is valid from the first character on. "Jace, the
    // Mind Sculptor" gives jace, the, mind, sculptor: the comma closes "jace", and the blank after
    // it finds an empty word and opens no second one. "Urza's" becomes "urzas".
    std::vector<std::string> words(1);
    for (const char ch : name) {
        if (ch == '\'' || ch == '.') continue;
        // Bytes with the high bit set belong to UTF-8 letters outside ASCII; they stay in the
        // word, so an accented letter does not split it.
        if (std::isalnum(static_cast<unsigned char>(ch)) || (ch & 0x80)) {
            words.back().push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    }
    // Left over when the name ends in a separator or has no word characters at all; in the latter
    // case the result is empty.
    if (words.back().empty()) words.pop_back();
    return words;
}

Queries makeQueries(const Corpus& corpus) {
    Queries q;
    // A fixed seed, so two runs with the same files ask the same questions and their figures can
    // be compared.
    std::mt19937 random(11);
    std::map<std::string, std::size_t> namesWith;  // word -> names that have it
    for (const auto& name : corpus.English) {
        auto words = wordsOf(name);
        // Sorted and made unique first, so a word that stands twice in one name counts once.
        // Otherwise it would look shared between names, and OwnWord would pass it over.
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        for (const auto& word : words) ++namesWith[word];
    }
    for (std::size_t i = 0; i < corpus.English.size(); ++i) {
        const std::string& name = corpus.English[i];
        const std::string& want = corpus.CardName.at(name);
        const std::string& russian = corpus.Russian[i];
        q.ExactEnglish.push_back({name, want});
        q.ExactRussian.push_back({russian, want});
        // Where no switched form comes back, the name goes in as it is, which keeps one query per
        // card in this list.
        q.LayoutEnglish.push_back(
            {cardsinfo::index::SwitchKeyboardLayout(name).value_or(name), want});
        q.LayoutRussian.push_back(
            {cardsinfo::index::SwitchKeyboardLayout(russian).value_or(russian), want});
        for (int e = 0; e < 4; ++e)
            q.OneEdit[e].push_back({withEdit(name, static_cast<Edit>(e), random), want});
        q.OneEditRussian.push_back(
            {withEdit(russian, static_cast<Edit>(random() % 4), random), want});
        // Counted in characters and not bytes, as Cyrillic letters take two bytes each. In shorter
        // names two mistakes would change too much of the word. The second edit is drawn without
        // regard to the first, so it can fall on the same spot.
        if (decode(name).size() >= 8) {
            const auto once = withEdit(name, static_cast<Edit>(random() % 4), random);
            q.TwoEdits.push_back({withEdit(once, static_cast<Edit>(random() % 4), random), want});
        }
        if (decode(russian).size() >= 8) {
            const auto once = withEdit(russian, static_cast<Edit>(random() % 4), random);
            q.TwoEditsRussian.push_back(
                {withEdit(once, static_cast<Edit>(random() % 4), random), want});
        }
        // The longest word of a name of two words or more, as members shorten names.
        if (const auto blank = name.find(' '); blank != std::string::npos) {
            // Split at blanks only, so punctuation stays on the word as written. The first of
            // equally long words wins: "Lightning Bolt" gives "Lightning". Other names may hold
            // the same word, so a list of suggestions can be a fair answer here; OwnWord below is
            // the list where one card is meant.
            std::string longest;
            std::size_t start = 0;
            while (start < name.size()) {
                // For the last word find gives npos, and min turns that into the end of the name.
                const auto end = std::min(name.find(' ', start), name.size());
                if (end - start > longest.size()) longest = name.substr(start, end - start);
                start = end + 1;
            }
            q.Partial.push_back({longest, want});
            // The longest word that no other name has: a partial name of this card alone.
            std::string own;
            // A count of 1 is this name itself. Words under three letters are left out.
            for (const auto& word : wordsOf(name)) {
                if (namesWith[word] == 1 && word.size() >= 3 && word.size() > own.size())
                    own = word;
            }
            // A name whose words all turn up elsewhere adds no query, so this list can be shorter
            // than Partial.
            if (!own.empty()) q.OwnWord.push_back({own, want});
        }
        std::string noise;
        for (int k = 0; k < 12; ++k) noise.push_back(static_cast<char>('a' + random() % 26));
        q.Nothing.push_back({noise, ""});
    }
    return q;
}

// With --misses, the first few queries of each kind that did not find the card meant.
bool showMisses = false;

// Runs every query of one kind through FindName and counts the outcomes against the card meant.
Tally tally(const CardIndex& index, const std::vector<Query>& queries) {
    Tally t;
    std::size_t shown = 0;
    for (const auto& query : queries) {
        const Lookup found = index.FindName(query.Text);
        t.Add(found, query.Want);
        // The order of the tests matters: shown goes up only for a real miss, so the limit of 12
        // applies to misses and starts afresh for each kind. Random letters have no card to miss
        // and are not printed.
        if (showMisses && found.CardName != query.Want && !query.Want.empty() && shown++ < 12) {
            std::printf(
                "    miss: \"%s\" for \"%s\": %s %s \"%s\"", query.Text.c_str(), query.Want.c_str(),
                found.What == Lookup::Outcome::Found       ? "found"
                : found.What == Lookup::Outcome::Ambiguous ? "ambiguous"
                                                           : "nothing",
                std::string(cardsinfo::index::StepName(found.By)).c_str(), found.CardName.c_str());
            for (const auto& c : found.Candidates) std::printf(" [%s]", c.c_str());
            std::printf("\n");
        }
    }
    return t;
}

// --- Speed -----------------------------------------------------------------------------------

struct Latency {
    // In microseconds.
    double P50 = 0, P99 = 0, Max = 0;
};

// The list must not be empty: the percentiles and back() read at least one sample.
Latency latencyOf(const CardIndex& index, const std::vector<const Query*>& queries) {
    std::vector<double> us;
    us.reserve(queries.size());
    for (const Query* query : queries) {
        const auto start = Clock::now();
        const Lookup found = index.FindName(query->Text);
        // Taken before the result is looked at, so the check and the push below stay out of the
        // time.
        const auto took = Clock::now() - start;
        if (found.CardName.size() == 1) std::printf(" ");  // keeps the lookup
        us.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    std::sort(us.begin(), us.end());
    // Picks a sample by rank, without interpolating: of 200 sorted times, p50 is us[100] and p99
    // is us[198]. The min keeps the index in range for a q of 1.
    const auto at = [&](double q) {
        return us[std::min(us.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    };
    return {at(0.50), at(0.99), us.back()};
}

// The pointers go into the caller's vector, which must outlive them and must not grow meanwhile.
// main's queries are const.
std::vector<const Query*> pointers(const std::vector<Query>& queries) {
    std::vector<const Query*> out;
    for (const auto& q : queries) out.push_back(&q);
    return out;
}

// Gives back the wall time and the CPU time of the calling thread through the two references; work
// done on other threads would show in the first alone.
std::shared_ptr<const CardIndex> build(const Corpus& corpus, double& seconds, double& cpu) {
    const auto start = Clock::now();
    const double cpu0 = bench::CallingThreadCpu();
    auto built = cardsinfo::index::BuildCardIndex({corpus.DefaultFile, corpus.ForeignFile});
    cpu = bench::CallingThreadCpu() - cpu0;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Without an index there is nothing left to measure, so the program ends with 1; wrong
    // arguments end it with 2.
    if (!built) {
        std::fprintf(stderr, "refused: %s\n", built.error().Reason.c_str());
        std::exit(1);
    }
    return *built;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Steps over a flag and its value together.
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--misses") {
            showMisses = true;
            // This flag has no value, so the step of two is cut to one: at i = 1 it goes back to 0
            // and the loop moves on to 2. The test stands before the check for a value, or
            // --misses as the last argument would be refused.
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        if (flag == "--names")
            options.Names = argv[i + 1];
        else if (flag == "--printings")
            options.Printings = std::stoul(argv[i + 1]);
        else if (flag == "--data")
            options.Data = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--names FILE] [--printings N] [--data DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!std::filesystem::exists(options.Names)) {
        std::fprintf(stderr, "no names file at %s (--names)\n", options.Names.c_str());
        return 2;
    }
    // Corpus and queries are both made before the first memory reading, so their size is part of
    // the "before" figure and is not charged to the index.
    Corpus corpus = makeCorpus(options);
    const Queries queries = makeQueries(corpus);
    std::printf("%zu English names, %zu Russian printed names (generated), %zu printings\n",
                corpus.English.size(), corpus.Russian.size(), options.Printings);

    // --- Build: the read alone (inflate and split), then the whole build -------------------
    {
        // A reader that merely counts the objects and their bytes. Its time is the share of the
        // build that goes to reading and not to indexing. The empty result tells the reader to go
        // on.
        std::size_t elements = 0;
        std::size_t bytes = 0;
        cardsinfo::index::BulkReader reader(
            [&](std::string_view json, std::size_t) -> cardsinfo::index::BulkResult<> {
                ++elements;
                bytes += json.size();
                return {};
            });
        const auto start = Clock::now();
        (void)cardsinfo::index::ReadBulkFile(corpus.DefaultFile, reader);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        corpus.Bytes = static_cast<double>(bytes);
        std::printf(
            "\ndefault_cards: %zu card objects, %.0f MB of JSON (%.0f bytes a card), %.0f MB "
            "gzip\n",
            elements, corpus.Bytes / 1e6, corpus.Bytes / static_cast<double>(elements),
            static_cast<double>(std::filesystem::file_size(corpus.DefaultFile)) / 1e6);
        std::printf("  inflate and split alone: %.2f s\n", took);
    }
    // Hands freed heap pages back to the kernel. Without it, memory already released would still
    // count as resident, here as part of "before" and after the build as part of the index.
    malloc_trim(0);
    const long before = rssKb();
    double seconds = 0, cpu = 0;
    auto index = build(corpus, seconds, cpu);
    malloc_trim(0);
    const long withIndex = rssKb();
    std::printf(
        "  build of default_cards and the Russian file: %.2f s wall, %.2f s CPU on one core"
        " (%.2f s per 100,000 card objects of default_cards and the foreign ones)\n",
        seconds, cpu,
        seconds * 100'000.0 / static_cast<double>(index->Printings() + index->ForeignPrintings()));
    std::printf("  index: %zu printings, %zu foreign printings, %zu cards, %zu name keys\n",
                index->Printings(), index->ForeignPrintings(), index->Cards(), index->NameKeys());

    // --- Memory -------------------------------------------------------------------------------
    std::printf(
        "\nmemory: resident %.1f MB before the build, %.1f MB with the index: the index %.1f MB"
        " (its own count of heap bytes %.1f MB)\n",
        mb(before), mb(withIndex), mb(withIndex - before),
        static_cast<double>(index->HeapBytes()) / 1048576.0);
    // Has to come right before the rebuild, since the peak of the first build would otherwise hide
    // this one. The reading on the next line already includes the old index, so the difference is
    // what a rebuild needs on top of it.
    resetPeak();
    const long beforeRebuild = rssKb();
    {
        // The times of this second build are not printed; it is done for its memory.
        double s2 = 0, c2 = 0;
        auto rebuilt = build(corpus, s2, c2);
        // Read while both indexes are alive, before the swap frees the old one. The quality and
        // speed sections below run on the rebuilt index.
        const long peak = peakKb();
        index = std::move(rebuilt);  // the swap: the old index goes
        malloc_trim(0);
        std::printf(
            "  rebuild beside the old index: peak %.1f MB resident (%.1f MB above the old index "
            "alone);"
            " %.1f MB after the swap\n",
            mb(peak), mb(peak - beforeRebuild), mb(rssKb()));
    }

    // --- Quality ------------------------------------------------------------------------------
    std::printf(
        "\nquality (right: the card meant; wrong: another card; ambiguous: suggestions instead)\n");
    printTally("exact English names", tally(*index, queries.ExactEnglish));
    printTally("exact Russian names", tally(*index, queries.ExactRussian));
    printTally("English names typed on Russian keys", tally(*index, queries.LayoutEnglish));
    printTally("Russian names typed on English keys", tally(*index, queries.LayoutRussian));
    Tally oneEdit;
    for (int e = 0; e < 4; ++e) {
        const Tally t = tally(*index, queries.OneEdit[e]);
        printTally((std::string("one edit, English: ") + EDIT_NAMES[e]).c_str(), t);
        // Adding up the counts, and not averaging the four percentages, weighs each kind by its
        // number of queries.
        oneEdit.Right += t.Right;
        oneEdit.Wrong += t.Wrong;
        oneEdit.Ambiguous += t.Ambiguous;
        oneEdit.AmbiguousWithRight += t.AmbiguousWithRight;
        oneEdit.None += t.None;
    }
    printTally("one edit, English: all four", oneEdit);
    printTally("one edit, Russian", tally(*index, queries.OneEditRussian));
    printTally("two edits, English names of 8+ characters", tally(*index, queries.TwoEdits));
    printTally("two edits, Russian names of 8+ characters", tally(*index, queries.TwoEditsRussian));
    printTally("the longest word of an English name", tally(*index, queries.Partial));
    printTally("a word of one English name alone", tally(*index, queries.OwnWord));
    {
        // Printed apart from the others because "right" has no meaning here: Want is empty, so
        // every card found lands in Wrong, and "nothing" is the answer hoped for.
        const Tally t = tally(*index, queries.Nothing);
        std::printf("  %-44s %6zu  found a card %.3f%%, suggestions %.3f%%, nothing %.3f%%\n",
                    "12 random letters", t.All(), 100.0 * double(t.Wrong) / double(t.All()),
                    100.0 * double(t.Ambiguous) / double(t.All()),
                    100.0 * double(t.None) / double(t.All()));
    }

    // --- Speed --------------------------------------------------------------------------------
    std::printf("\nlookup latency on %zu printings, one thread (FindName, us)\n",
                index->Printings());
    // OneEdit[2] is the substitutions.
    const std::pair<const char*, const std::vector<Query>*> kinds[] = {
        {"exact English", &queries.ExactEnglish},
        {"exact Russian", &queries.ExactRussian},
        {"one edit", &queries.OneEdit[2]},
        {"two edits", &queries.TwoEdits},
        {"partial", &queries.Partial},
        {"wrong layout", &queries.LayoutEnglish},
        {"nothing near", &queries.Nothing},
    };
    std::vector<const Query*> mix;
    for (const auto& [what, list] : kinds) {
        const auto l = latencyOf(*index, pointers(*list));
        std::printf("  %-16s p50 %7.2f  p99 %7.2f  max %8.2f\n", what, l.P50, l.P99, l.Max);
        // Every seventh query, from the first on: a list of 19,075 adds 2,725.
        for (std::size_t i = 0; i < list->size(); i += 7) mix.push_back(&(*list)[i]);
    }
    // Mixed so that lookups of one kind do not follow each other, which would let caches and
    // branch prediction settle on it. The seed is fixed, so the order repeats from run to run.
    std::shuffle(mix.begin(), mix.end(), std::mt19937(5));
    const auto l = latencyOf(*index, mix);
    std::printf("  %-16s p50 %7.2f  p99 %7.2f  max %8.2f  (every kind above in equal parts)\n",
                "mix", l.P50, l.P99, l.Max);
    {
        std::vector<double> us;
        std::mt19937 random(3);
        for (int i = 0; i < 20000; ++i) {
            // A three-letter code from "aaa" to "czz", 2,028 in all, with a number from 1 to 300.
            // Nothing checks that such a printing exists, so hits and misses are timed together.
            // Both strings are made before the clock starts.
            const std::string set = {static_cast<char>('a' + random() % 3),
                                     static_cast<char>('a' + random() % 26),
                                     static_cast<char>('a' + random() % 26)};
            const std::string number = std::to_string(1 + random() % 300);
            const auto start = Clock::now();
            const Lookup found = index->FindPrinting(set, number);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (found.CardName.size() == 1) std::printf(" ");
        }
        std::sort(us.begin(), us.end());
        // Of the 20,000 sorted times, p50 is us[10000] and p99 is us[19800].
        std::printf("  %-16s p50 %7.2f  p99 %7.2f\n", "set and number", us[us.size() / 2],
                    us[us.size() * 99 / 100]);
    }
    {
        std::vector<double> us;
        // Every third card, 6,359 of 19,075 names. The timed span covers finding the card name in
        // the map as well as the call to Offers.
        for (std::size_t i = 0; i < corpus.English.size(); i += 3) {
            const auto start = Clock::now();
            const auto offers = index->Offers(corpus.CardName.at(corpus.English[i]));
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            // Uses the result so that the compiler cannot drop the call; the number itself has no
            // meaning.
            if (offers && offers->size() == 12345) std::printf(" ");
        }
        std::sort(us.begin(), us.end());
        std::printf("  %-16s p50 %7.2f  p99 %7.2f  (Offers of a card name)\n", "offers",
                    us[us.size() / 2], us[us.size() * 99 / 100]);
    }
    return 0;
}
