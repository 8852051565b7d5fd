#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/html/encodings.hpp"

struct GumboInternalNode;  // Gumbo's node; only document.cpp sees its members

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

// One parsed HTML page: the decoded text and the tree, which points into that text. Owns both;
// move-only. Made by Parse, dropped when its one user is done (one scraper call).
class HtmlDocument {
public:
    // Sniffs the encoding of `body` (with the Content-Type header value, "" when absent),
    // decodes it to UTF-8 and parses it by the HTML standard's tree construction. Never fails:
    // malformed markup and undecodable bytes are handled as the standards say.
    static HtmlDocument Parse(std::string body, std::string_view contentType);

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
