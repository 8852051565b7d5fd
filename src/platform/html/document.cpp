#include "platform/html/document.hpp"

#include <cstdlib>
#include <cstring>

#include <gumbo.h>

#include "platform/html/decode.hpp"
#include "platform/html/sniff.hpp"

namespace platform::html {
namespace {

// Every block Gumbo allocates for one document, on an intrusive list. The document frees them
// all by walking the list instead of calling gumbo_destroy_output, which recurses once per
// level of the tree: a page of a few hundred thousand nested elements overflows the stack
// there. The header keeps the blocks aligned as malloc's are.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    BlockHeader* Prev;
    BlockHeader* Next;
};

class BlockList {
public:
    BlockList() { head_.Prev = head_.Next = &head_; }
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;
    ~BlockList() {
        for (BlockHeader* b = head_.Next; b != &head_;) {
            BlockHeader* next = b->Next;
            std::free(b);
            b = next;
        }
    }

    static void* Allocate(void* self, std::size_t size) {
        auto* list = static_cast<BlockList*>(self);
        auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
        // Gumbo does not check for a failed allocation; stopping here beats writing through null.
        if (block == nullptr) std::abort();
        block->Prev = &list->head_;
        block->Next = list->head_.Next;
        list->head_.Next->Prev = block;
        list->head_.Next = block;
        return block + 1;
    }

    static void Free(void* /*self*/, void* ptr) {
        if (ptr == nullptr) return;
        BlockHeader* block = static_cast<BlockHeader*>(ptr) - 1;
        block->Prev->Next = block->Next;
        block->Next->Prev = block->Prev;
        std::free(block);
    }

private:
    BlockHeader head_;
};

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
    return siblings->length;
}

}  // namespace

Tag TagNamed(std::string_view name) {
    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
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
        if (name == attr->name) return std::string_view(attr->value);
    }
    return std::nullopt;
}

Node Node::Parent() const { return Node(node_ == nullptr ? nullptr : node_->parent); }

void Node::AppendText(std::string& out) const {
    for (Node n : Subtree(*this)) {
        const GumboNodeType type = n.node_->type;
        if (type == GUMBO_NODE_TEXT || type == GUMBO_NODE_WHITESPACE || type == GUMBO_NODE_CDATA) {
            out.append(n.node_->v.text.text);
        }
    }
}

Node Node::NextWithin(Node root) const {
    if (node_ == nullptr) return {};
    if (const GumboVector* children = childrenOf(node_); children && children->length > 0) {
        return Node(childAt(children, 0));
    }
    for (const GumboNode* cur = node_; cur != root.node_ && cur->parent != nullptr;
         cur = cur->parent) {
        const GumboVector* siblings = childrenOf(cur->parent);
        const std::size_t next = indexInParent(cur, siblings) + 1;
        if (next < siblings->length) return Node(childAt(siblings, next));
    }
    return {};
}

struct HtmlDocument::State {
    std::string Text;  // the decoded page; the tree points into it, so it must outlive Output
    BlockList Blocks;  // all of the tree's memory
    GumboOptions Options = kGumboDefaultOptions;
    GumboOutput* Output = nullptr;  // lives in Blocks
    Encoding Source = Encoding::Windows1252;
};

HtmlDocument::HtmlDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

HtmlDocument HtmlDocument::Parse(std::string body, std::string_view contentType) {
    auto state = std::make_unique<State>();
    const Sniffed sniffed = SniffEncoding(body, contentType);
    state->Source = sniffed.Enc;
    if (sniffed.BomLength > 0) body.erase(0, sniffed.BomLength);
    state->Text = DecodeToUtf8(std::move(body), sniffed.Enc);
    state->Options.allocator = &BlockList::Allocate;
    state->Options.deallocator = &BlockList::Free;
    state->Options.userdata = &state->Blocks;
    // No error records: nothing reads them, and each one copies the stack of open elements,
    // which makes their memory grow with the square of the nesting depth.
    state->Options.max_errors = 0;
    state->Output =
        gumbo_parse_with_options(&state->Options, state->Text.data(), state->Text.size());
    return HtmlDocument(std::move(state));
}

Node HtmlDocument::Root() const { return Node(state_->Output->document); }

Encoding HtmlDocument::SourceEncoding() const { return state_->Source; }

}  // namespace platform::html
