#pragma once
// Gumbo's parse of one page within a bound on memory and one on CPU time. Gumbo can be neither
// cancelled nor told that memory ran out, so this unit owns every byte Gumbo uses and leaves a
// parse past either bound by a jump (bounded_parse.cpp says why that is sound). Internal to the
// html part; document.hpp has its API.

#include <memory>
#include <string>

#include "platform/errors.hpp"
#include "platform/html/document.hpp"

struct GumboInternalOutput;  // Gumbo's output; only the html part's sources see its members

namespace platform::html::detail {

class Arena;

// A parsed tree and the arena that holds all of its memory, dropped whole. Move-only.
class BoundedTree {
public:
    // Parses `text`, which must outlive the tree, within `limits`: Errc::Exhausted past
    // MaxTreeBytes (or when memory or the CPU timer could not be had), Errc::Timeout past
    // MaxCpuTime; an abandoned parse leaves nothing behind.
    static Result<BoundedTree> Parse(const std::string& text, const ParseLimits& limits);

    BoundedTree(BoundedTree&&) noexcept;
    BoundedTree& operator=(BoundedTree&&) noexcept;
    ~BoundedTree();

    const GumboInternalOutput& Output() const noexcept { return *output_; }

private:
    BoundedTree(std::unique_ptr<Arena> arena, const GumboInternalOutput* output) noexcept;

    std::unique_ptr<Arena> arena_;
    const GumboInternalOutput* output_;  // lives in the arena
};

}  // namespace platform::html::detail
