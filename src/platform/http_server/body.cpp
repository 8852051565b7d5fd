#include "platform/http_server/body.hpp"

#include <algorithm>
#include <utility>

#include "platform/http_server/metrics.hpp"
#include "platform/http_server/server.hpp"

namespace platform::http {

namespace detail {

bool BodyMemory::Take(std::size_t bytes, std::size_t limit) noexcept {
    limit = std::min(limit, cap_);
    std::size_t taken = taken_.load(std::memory_order_relaxed);
    do {
        if (taken > limit || bytes > limit - taken) return false;
    } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
    return true;
}

BodyBudget::BodyBudget() { RegisterBodyBudget(*this); }

BodyBudget::~BodyBudget() {
    UnregisterBodyBudget(*this);
    if (memory_ != nullptr) memory_->Give(held_);
}

bool BodyBudget::takeShared(std::size_t bytes, std::size_t grownTo) noexcept {
    const std::size_t cap = memory_->Cap();
    const std::size_t limit = grownTo <= SMALL_BODY ? cap : cap - cap / 4;
    const std::size_t spare = held_ - Reserved();
    // A large body growing into what this loop holds already: only while all the loops' bodies
    // together are within a large body's part.
    if (bytes <= spare) return memory_->Take(0, limit);
    // Whole slices, or only what is missing when a whole slice does not fit.
    const std::size_t missing = bytes - spare;
    const std::size_t slices = (missing + SLICE - 1) / SLICE * SLICE;
    for (const std::size_t take : {slices, missing}) {
        if (memory_->Take(take, limit)) {
            held_ += take;
            return true;
        }
    }
    return false;
}

void BodyBudget::giveBack(std::size_t used) noexcept {
    const std::size_t keep = used + SLICE;
    memory_->Give(held_ - keep);
    held_ = keep;
}

}  // namespace detail

void GrowingBody::reader::init(const boost::optional<std::uint64_t>& length,
                               boost::beast::error_code& ec) {
    // A chunked body is bounded by the parser's body limit as it comes; the growth stops there.
    limit_ = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.max_size()))
                    : MAX_BODY;
    ec = {};
}

bool GrowingBody::reader::grow(std::size_t needed) {
    // At least double, so that a body arriving in small reads is copied a few times only; never
    // beyond its length, so that its last growth does not overshoot it.
    const std::size_t target = std::max(needed, std::min(limit_, 2 * body_.capacity()));
    if (budget_ != nullptr && !budget_->Take(target - charged_, target)) return false;
    charged_ = target;
    if (body_.empty()) {
        body_.reserve(target);  // from the small-string buffer: `target` (a tiny one rounds up)
        return true;
    }
    // A fresh string, since reserve on a full one may round the capacity up to twice the old one.
    value_type grown(body_.get_allocator());
    grown.reserve(target);
    grown.append(body_);
    body_.swap(grown);
    return true;
}

}  // namespace platform::http
