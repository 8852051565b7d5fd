#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/html/encodings.hpp"

struct GumboInternalNode;  // Gumbo's node; only the html part's sources see its members

namespace platform::html {

// An element name as the parser knows it ("tr", "td"); made once, compared cheaply.
struct Tag {
    int Id = -1;
    bool operator==(const Tag&) const = default;
};

// The tag of an element name (ASCII case-insensitive); a name the parser does not know gives a
// tag that no element has.
Tag TagNamed(std::string_view name);

// A node of an HtmlDocument's tree: a non-owning handle, valid while its document lives.
// A default-made Node is null.
class Node {
public:
    Node() = default;

    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const Node&) const = default;

    // An element of the HTML namespace with that tag (elements inside svg or math are not).
    bool IsElement(Tag tag) const;

    // The value of the element's first attribute named exactly `name` (names are lower case);
    // nullopt when it has none, or when this is not an element. The tokenizer already drops
    // later duplicates of an attribute, so the first is the only one the tree keeps.
    std::optional<std::string_view> Attribute(std::string_view name) const;

    // The parent, or a null Node for the document.
    Node Parent() const;

    // The first child in document order (a template's contents count as its children), or a
    // null Node for a node without children.
    Node FirstChild() const;

    // The next child of the same parent, or a null Node for the last one and for the document.
    Node NextSibling() const;

    // The text of a text, white space or CDATA node, as AppendText gives it; "" for every other
    // kind of node (an element's text is in its descendants).
    std::string_view OwnText() const;

    // Appends the text of this node and all beneath it in document order: text, white space
    // and CDATA nodes, character references already decoded; comments add nothing. UTF-8,
    // except for what the parser itself emits for some malformed character references: callers
    // that hand text on should make it valid (text::ToValidUtf8PerSubpart).
    void AppendText(std::string& out) const;

    // The node after this one in document order that is still within `root`'s subtree, or a
    // null Node when this is the last one there.
    Node NextWithin(Node root) const;

private:
    friend class HtmlDocument;
    explicit Node(const GumboInternalNode* node) : node_(node) {}

    const GumboInternalNode* node_ = nullptr;  // owned by the document's tree
};

// A node and all its descendants, in document order (the XPath descendant-or-self axis):
// for (Node n : Subtree(row)) ...
class Subtree {
public:
    explicit Subtree(Node root) : root_(root) {}

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = const Node*;
        using reference = Node;

        iterator() = default;
        iterator(Node at, Node root) : at_(at), root_(root) {}
        Node operator*() const { return at_; }
        iterator& operator++() {
            at_ = at_.NextWithin(root_);
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        Node at_;
        Node root_;
    };

    iterator begin() const { return {root_, root_}; }
    iterator end() const { return {Node(), root_}; }

private:
    Node root_;
};

// The bounds on one parse. Some pages make the tree construction grow as the square of their
// size (4,000 open formatting elements, each rebuilt for each of 4,000 paragraphs, is 13 GB from
// 150 KB) or spend seconds per hundred kilobytes; past either bound the parse is given up.
struct ParseLimits {
    // The parser's heap (the tree and its working state), as the memory its arena holds.
    std::size_t MaxTreeBytes = std::size_t{64} << 20;
    // CPU time of the parsing thread spent in the tree construction; sniffing and decoding
    // (linear in the body) come before it and do not count.
    std::chrono::nanoseconds MaxCpuTime = std::chrono::seconds(2);
};

// One parsed HTML page: the decoded text and the tree, which points into that text. Owns both;
// move-only. Made by Parse, dropped when its one user is done (one scraper call).
class HtmlDocument {
public:
    // Sniffs the encoding of `body` (with the Content-Type header value, "" when absent),
    // decodes it to UTF-8 and parses it by the HTML standard's tree construction. Malformed
    // markup and undecodable bytes are handled as the standards say. Errc::Exhausted when the
    // tree would outgrow limits.MaxTreeBytes (or memory ran out), Errc::Timeout when the parse
    // used up limits.MaxCpuTime; such a parse is dropped whole and leaves nothing behind. Safe
    // on any thread, several at once; not from a signal handler. The CPU timers signal with
    // SIGRTMIN + 4, whose handler the first parse installs: nothing else may use that signal.
    static Result<HtmlDocument> Parse(std::string body, std::string_view contentType,
                                      const ParseLimits& limits = {});

    HtmlDocument(HtmlDocument&&) noexcept;
    HtmlDocument& operator=(HtmlDocument&&) noexcept;
    ~HtmlDocument();

    // The document node, the root of the whole tree.
    Node Root() const;

    // The encoding the body was decoded from.
    Encoding SourceEncoding() const;

private:
    struct State;
    explicit HtmlDocument(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace platform::html
