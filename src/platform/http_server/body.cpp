#include "platform/http_server/body.hpp"

#include <algorithm>
#include <utility>

#include "platform/http_server/metrics.hpp"
#include "platform/http_server/server.hpp"

namespace platform::http {

namespace detail {

BodyBudget::BodyBudget() { RegisterBodyBudget(*this); }

BodyBudget::~BodyBudget() { UnregisterBodyBudget(*this); }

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
