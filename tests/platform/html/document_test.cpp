#include "platform/html/document.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::html {
namespace {

using namespace std::literals;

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
    const auto doc = HtmlDocument::Parse(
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

TEST(HtmlDocument, FirstAttributeWinsAndNamesAreLowerCase) {
    const auto doc =
        HtmlDocument::Parse("<table><tr><TD CLASS='first' class='second' Href=x></table>", "");
    const Node td = elements(doc, TagNamed("TD")).at(0);
    EXPECT_EQ(td.Attribute("class"), "first");
    EXPECT_EQ(td.Attribute("href"), "x");
    EXPECT_EQ(td.Attribute("Href"), std::nullopt);  // matched exactly, and the tree has "href"
    EXPECT_EQ(td.Attribute("id"), std::nullopt);
}

TEST(HtmlDocument, TextJoinsTextWhitespaceAndCdataButNoComments) {
    const auto doc = HtmlDocument::Parse(
        "<div>\n a<!-- hidden --><b>&amp;<i>b&#39;</i></b> <svg><![CDATA[c<d]]></svg>"
        "&nbsp;&ucirc;</div>",
        "");
    const Node div = elements(doc, TagNamed("div")).at(0);
    EXPECT_EQ(textOf(div), "\n a&b' c<d\xC2\xA0\xC3\xBB");
}

TEST(HtmlDocument, ForeignElementsAreNotHtmlElements) {
    const auto doc = HtmlDocument::Parse("<svg><a href=x></a></svg><a href=y></a>", "");
    const auto links = elements(doc, TagNamed("a"));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].Attribute("href"), "y");
    EXPECT_EQ(TagNamed("no-such-tag"), TagNamed("another-unknown"));
    EXPECT_TRUE(elements(doc, TagNamed("no-such-tag")).empty());
}

// The decoding comes before the tree: the text nodes hold UTF-8 whatever the bytes were.
TEST(HtmlDocument, DecodesBeforeParsing) {
    const auto w1252 = HtmlDocument::Parse("<p>\x93\xC6ther\x94</p>", "");
    EXPECT_EQ(w1252.SourceEncoding(), Encoding::Windows1252);
    EXPECT_EQ(textOf(w1252.Root()), "\xE2\x80\x9C\xC3\x86ther\xE2\x80\x9D");

    const auto utf16 = HtmlDocument::Parse("\xFF\xFE<\0p\0>\0\xC6\0"s, "");
    EXPECT_EQ(utf16.SourceEncoding(), Encoding::Utf16Le);
    EXPECT_EQ(textOf(utf16.Root()), "\xC3\x86");  // and no U+FEFF from the byte order mark

    const auto bom = HtmlDocument::Parse("\xEF\xBB\xBF<p>x</p>", "");
    EXPECT_EQ(textOf(bom.Root()), "x");
}

// A moved document keeps its tree and the text the tree points into.
TEST(HtmlDocument, SurvivesAMove) {
    auto doc = HtmlDocument::Parse("<b>x</b>", "");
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
    const auto doc = HtmlDocument::Parse(std::move(page), "");
    const auto tds = elements(doc, TagNamed("td"));
    ASSERT_EQ(tds.size(), 100000u);
    EXPECT_EQ(textOf(tds.back()), "deep");
}

}  // namespace
}  // namespace platform::html
