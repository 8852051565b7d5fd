/*
 * Turns the bytes of a page into a tree and walks that tree. HtmlDocument::Parse sniffs the
 * encoding, drops a byte order mark, decodes to UTF-8 and hands the text to the bounded parser;
 * text and tree then live together in one State. A Node is a bare pointer into that tree, and each
 * move reads the parser's parent pointers and child vectors, so walks need neither recursion nor a
 * stack.
 */
#include "platform/html/document.hpp"

#include <optional>

#include <gumbo.h>

#include "platform/html/bounded_parse.hpp"
#include "platform/html/decode.hpp"
#include "platform/html/sniff.hpp"

namespace platform::html {
namespace {

// Documents and elements keep their children in different members of one union, so the type picks
// the member to read. Null means a kind of node that has no child vector.
const GumboVector* childrenOf(const GumboNode* node) {
    switch (node->type) {
        case GUMBO_NODE_DOCUMENT:
            return &node->v.document.children;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            return &node->v.element.children;
        default:
            return nullptr;
    }
}

const GumboNode* childAt(const GumboVector* children, std::size_t i) {
    return static_cast<const GumboNode*>(children->data[i]);
}

// The position of `node` among its parent's children. Gumbo keeps index_within_parent up to
// date when the tree builder moves nodes; the search is a guard so that a stale index can
// never send a walk round in circles.
std::size_t indexInParent(const GumboNode* node, const GumboVector* siblings) {
    const std::size_t i = node->index_within_parent;
    if (i < siblings->length && childAt(siblings, i) == node) return i;
    for (std::size_t k = 0; k < siblings->length; ++k) {
        if (childAt(siblings, k) == node) return k;
    }
    // Not found: NextSibling adds one and gets length + 1, which ends the walk there.
    return siblings->length;
}

}  // namespace

Tag TagNamed(std::string_view name) {
    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    // Elements with unknown names carry GUMBO_TAG_UNKNOWN in the tree, so passing it on would make
    // a misspelt name match all of them; no element has -1.
    return Tag{tag == GUMBO_TAG_UNKNOWN ? -1 : static_cast<int>(tag)};
}

bool Node::IsElement(Tag tag) const {
    if (node_ == nullptr ||
        (node_->type != GUMBO_NODE_ELEMENT && node_->type != GUMBO_NODE_TEMPLATE)) {
        return false;
    }
    const GumboElement& e = node_->v.element;
    return e.tag_namespace == GUMBO_NAMESPACE_HTML && static_cast<int>(e.tag) == tag.Id;
}

std::optional<std::string_view> Node::Attribute(std::string_view name) const {
    if (node_ == nullptr ||
        (node_->type != GUMBO_NODE_ELEMENT && node_->type != GUMBO_NODE_TEMPLATE)) {
        return std::nullopt;
    }
    const GumboVector& attrs = node_->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
        // An attribute present without a value gives an empty view, not nullopt. The view borrows
        // the parser's string and dies with the document.
        if (name == attr->name) return std::string_view(attr->value);
    }
    return std::nullopt;
}

Node Node::Parent() const { return Node(node_ == nullptr ? nullptr : node_->parent); }

Node Node::FirstChild() const {
    if (node_ == nullptr) return {};
    const GumboVector* children = childrenOf(node_);
    return children && children->length > 0 ? Node(childAt(children, 0)) : Node();
}

Node Node::NextSibling() const {
    if (node_ == nullptr || node_->parent == nullptr) return {};
    const GumboVector* siblings = childrenOf(node_->parent);
    const std::size_t next = indexInParent(node_, siblings) + 1;
    return next < siblings->length ? Node(childAt(siblings, next)) : Node();
}

std::string_view Node::OwnText() const {
    if (node_ == nullptr) return {};
    const GumboNodeType type = node_->type;
    if (type == GUMBO_NODE_TEXT || type == GUMBO_NODE_WHITESPACE || type == GUMBO_NODE_CDATA) {
        return node_->v.text.text;
    }
    return {};
}

void Node::AppendText(std::string& out) const {
    for (Node n : Subtree(*this)) out.append(n.OwnText());
}

// Goes down first, else climbs to the nearest ancestor with a next sibling: from the text in the
// first li of a ul to the second li. The root test comes before NextSibling, so root's own
// siblings are never entered. This node must lie within `root`.
Node Node::NextWithin(Node root) const {
    if (const Node child = FirstChild()) return child;
    for (Node n = *this; n && n != root; n = n.Parent()) {
        if (const Node next = n.NextSibling()) return next;
    }
    return {};
}

// Held by pointer so that moving an HtmlDocument leaves Text, and the bytes the tree points at,
// where they are. Members are destroyed in reverse order, so Tree goes first.
struct HtmlDocument::State {
    std::string Text;  // the decoded page; the tree points into it, so it must outlive Tree
    std::optional<detail::BoundedTree> Tree;
    Encoding Source = Encoding::Windows1252;
};

HtmlDocument::HtmlDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs to delete it. A moved-from document
// has no State, so Root and SourceEncoding must not be called on it.
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

Result<HtmlDocument> HtmlDocument::Parse(std::string body, std::string_view contentType,
                                         const ParseLimits& limits) {
    auto state = std::make_unique<State>();
    const Sniffed sniffed = SniffEncoding(body, contentType);
    state->Source = sniffed.Enc;
    if (sniffed.BomLength > 0) body.erase(0, sniffed.BomLength);
    state->Text = DecodeToUtf8(std::move(body), sniffed.Enc);
    // Parses the string in its final place; moving Text after this would leave the tree dangling.
    auto tree = detail::BoundedTree::Parse(state->Text, limits);
    if (!tree) return tree.error();
    state->Tree.emplace(std::move(*tree));
    return HtmlDocument(std::move(state));
}

Node HtmlDocument::Root() const { return Node(state_->Tree->Output().document); }

Encoding HtmlDocument::SourceEncoding() const { return state_->Source; }

}  // namespace platform::html
