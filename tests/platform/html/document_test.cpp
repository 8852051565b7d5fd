#include "platform/html/document.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/named_case.hpp"
#include "support/store_pages.hpp"

namespace platform::html {
namespace {

using namespace std::literals;

// A page that must parse: a failure throws, which fails the test.
HtmlDocument parse(std::string body, std::string_view contentType, const ParseLimits& limits = {}) {
    return HtmlDocument::Parse(std::move(body), contentType, limits).value();
}

std::vector<Node> elements(const HtmlDocument& doc, Tag tag) {
    std::vector<Node> found;
    for (Node n : Subtree(doc.Root())) {
        if (n.IsElement(tag)) found.push_back(n);
    }
    return found;
}

std::string textOf(Node n) {
    std::string out;
    n.AppendText(out);
    return out;
}

TEST(HtmlDocument, WalksInDocumentOrderAndStaysInsideTheRoot) {
    const auto doc = parse(
        "<div id=a><p id=b><i id=c></i></p><p id=d></p></div><div id=e><p id=f></p></div>", "");
    std::string order;
    for (Node n : Subtree(doc.Root())) {
        if (auto id = n.Attribute("id")) order += *id;
    }
    EXPECT_EQ(order, "abcdef");

    const Node first = elements(doc, TagNamed("div")).at(0);
    std::string inside;
    for (Node n : Subtree(first)) {
        if (auto id = n.Attribute("id")) inside += *id;
    }
    EXPECT_EQ(inside, "abcd");  // the root itself, then its descendants, never its siblings
}

// The steps of a walk that knows when it leaves a node: the same order as Subtree, template
// contents included, and every node's own text.
TEST(HtmlDocument, ChildrenAndSiblingsWalkInDocumentOrder) {
    const auto doc = parse(
        "<div id=a>t<p id=b></p><template id=c><i id=d>u</i></template></div>"
        "<p id=e>v</p>",
        "");
    std::string bySubtree, bySteps;
    for (Node n : Subtree(doc.Root())) {
        if (auto id = n.Attribute("id")) bySubtree += *id;
        bySubtree += n.OwnText();
    }
    for (Node n = doc.Root(); n;) {
        if (auto id = n.Attribute("id")) bySteps += *id;
        bySteps += n.OwnText();
        if (Node child = n.FirstChild()) {
            n = child;
            continue;
        }
        while (n && !n.NextSibling()) n = n.Parent();
        if (n) n = n.NextSibling();
    }
    EXPECT_EQ(bySubtree, "atbcduev");
    EXPECT_EQ(bySteps, bySubtree);
    EXPECT_FALSE(doc.Root().NextSibling());
    EXPECT_EQ(elements(doc, TagNamed("div")).at(0).OwnText(), "");  // an element's text is below it
}

TEST(HtmlDocument, FirstAttributeWinsAndNamesAreLowerCase) {
    const auto doc = parse("<table><tr><TD CLASS='first' class='second' Href=x></table>", "");
    const Node td = elements(doc, TagNamed("TD")).at(0);
    EXPECT_EQ(td.Attribute("class"), "first");
    EXPECT_EQ(td.Attribute("href"), "x");
    EXPECT_EQ(td.Attribute("Href"), std::nullopt);  // matched exactly, and the tree has "href"
    EXPECT_EQ(td.Attribute("id"), std::nullopt);
}

TEST(HtmlDocument, TextJoinsTextWhitespaceAndCdataButNoComments) {
    const auto doc = parse(
        "<div>\n a<!-- hidden --><b>&amp;<i>b&#39;</i></b> <svg><![CDATA[c<d]]></svg>"
        "&nbsp;&ucirc;</div>",
        "");
    const Node div = elements(doc, TagNamed("div")).at(0);
    EXPECT_EQ(textOf(div), "\n a&b' c<d\xC2\xA0\xC3\xBB");
}

TEST(HtmlDocument, ForeignElementsAreNotHtmlElements) {
    const auto doc = parse("<svg><a href=x></a></svg><a href=y></a>", "");
    const auto links = elements(doc, TagNamed("a"));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].Attribute("href"), "y");
    EXPECT_EQ(TagNamed("no-such-tag"), TagNamed("another-unknown"));
    EXPECT_TRUE(elements(doc, TagNamed("no-such-tag")).empty());
}

// The decoding comes before the tree: the text nodes hold UTF-8 whatever the bytes were.
TEST(HtmlDocument, DecodesBeforeParsing) {
    const auto w1252 = parse("<p>\x93\xC6ther\x94</p>", "");
    EXPECT_EQ(w1252.SourceEncoding(), Encoding::Windows1252);
    EXPECT_EQ(textOf(w1252.Root()), "\xE2\x80\x9C\xC3\x86ther\xE2\x80\x9D");

    const auto utf16 = parse("\xFF\xFE<\0p\0>\0\xC6\0"s, "");
    EXPECT_EQ(utf16.SourceEncoding(), Encoding::Utf16Le);
    EXPECT_EQ(textOf(utf16.Root()), "\xC3\x86");  // and no U+FEFF from the byte order mark

    const auto bom = parse("\xEF\xBB\xBF<p>x</p>", "");
    EXPECT_EQ(textOf(bom.Root()), "x");
}

// A moved document keeps its tree and the text the tree points into.
TEST(HtmlDocument, SurvivesAMove) {
    auto doc = parse("<b>x</b>", "");
    const Node root = doc.Root();
    HtmlDocument moved = std::move(doc);
    EXPECT_EQ(moved.Root(), root);
    EXPECT_EQ(textOf(moved.Root()), "x");
}

// Gumbo's own teardown recurses once per level and overflows the stack on such a page; its
// error records, each a copy of the open-element stack, took gigabytes for it.
TEST(HtmlDocument, DeeplyNestedPageIsParsedAndFreed) {
    std::string page;
    for (int i = 0; i < 100000; ++i) page += "<table><tr><td>";
    page += "deep";
    // Past the default bound on the tree's memory, which is not what this is about.
    const auto doc = parse(std::move(page), "", {.MaxTreeBytes = std::size_t{512} << 20});
    const auto tds = elements(doc, TagNamed("td"));
    ASSERT_EQ(tds.size(), 100000u);
    EXPECT_EQ(textOf(tds.back()), "deep");
}

// ---- the bounds on one parse ----------------------------------------------------------------

// `depth` open divs and a b, then `chars` bytes of text: each character scans the open elements
// for the b, and the text's buffer (doubling) is the only allocation, so only the CPU timer can
// stop such a parse in time.
std::string textUnderDeepStack(int depth, int chars) {
    std::string page;
    for (int i = 0; i < depth; ++i) page += "<div>";
    return page + "<b>" + std::string(static_cast<std::size_t>(chars), 'x');
}

std::string nestedDivs(int depth) {
    std::string page;
    for (int i = 0; i < depth; ++i) page += "<div>";
    return page;
}

struct LimitsCase {
    const char* Name;
    std::string Page;
    ParseLimits Limits;
    std::optional<Errc> Want;  // nullopt: parses
};

const LimitsCase LIMITS_CASES[] = {
    {"OrdinaryPageWithinTheDefaults", testsupport::ResultsPage(2000), {}, std::nullopt},
    {"TreeBeyondItsBudget",
     testsupport::ResultsPage(2000),
     {.MaxTreeBytes = 64 << 10},
     Errc::Exhausted},
    {"NoBudgetAtAll", "<p>x", {.MaxTreeBytes = 0}, Errc::Exhausted},
    {"AllocatingParseOutOfTime", nestedDivs(20000), {.MaxCpuTime = 1ms}, Errc::Timeout},
    {"ParseOutOfTimeBetweenAllocations",
     textUnderDeepStack(15000, 2'000'000),
     {.MaxCpuTime = 100ms},
     Errc::Timeout},
};

class Limits : public testing::TestWithParam<LimitsCase> {};

TEST_P(Limits, BoundTheParse) {
    const auto got = HtmlDocument::Parse(GetParam().Page, "", GetParam().Limits);
    if (GetParam().Want) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), *GetParam().Want);
    } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(elements(*got, TagNamed("tr")).size(), 2000u);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Limits, testing::ValuesIn(LIMITS_CASES), testsupport::CaseName());

// Parses given up in every way, over and over, on a thread that blocks every signal as the
// threads of Asio's pools do: each leaves the thread as it found it (signal mask, no timer
// left to fire into a later parse), and the next parse there is whole.
TEST(HtmlDocument, AbandonedParsesLeaveTheThreadAsItWas) {
    std::vector<std::string> failures;
    std::thread worker([&failures] {
        sigset_t all, before, blocked, after;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);  // all that can be blocked
        const std::string slow = nestedDivs(20000);
        const std::string ordinary = testsupport::ResultsPage(50);
        for (int round = 0; round < 10; ++round) {
            const auto late = HtmlDocument::Parse(slow, "", {.MaxCpuTime = 1ms});
            if (late || late.error() != Errc::Timeout)
                failures.push_back("slow page not timed out");
            const auto big = HtmlDocument::Parse(ordinary, "", {.MaxTreeBytes = 16 << 10});
            if (big || big.error() != Errc::Exhausted) failures.push_back("big tree not refused");
            const auto doc = HtmlDocument::Parse(ordinary, "");
            if (!doc || elements(*doc, TagNamed("tr")).size() != 50) {
                failures.push_back("ordinary page not parsed whole");
            }
        }
        // Past the end of the last parse's timer, had it been left running.
        const auto until = std::chrono::steady_clock::now() + 20ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        pthread_sigmask(SIG_BLOCK, nullptr, &after);
        for (int sig = 1; sig <= SIGRTMAX; ++sig) {
            if (sigismember(&after, sig) != sigismember(&blocked, sig)) {
                failures.push_back("signal " + std::to_string(sig) + " left unblocked");
            }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    });
    worker.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace platform::html
