#pragma once
// A request's body as the server reads it: memory that grows with the bytes that arrive, never
// with the length a head announces, charged to its event loop's share of the memory that bodies
// may hold at once. Internal to the server, but the body type is what every request carries
// (exchange.hpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "platform/http_server/arena.hpp"

namespace platform::http {

namespace detail {

// A body of at most this many bytes may take the whole of the bound on bodies' memory; a larger
// one only what leaves a quarter of it free. Bodies of the usual size (VK's events are a few
// KiB) then still find room while large ones, an attacker's most likely, hold the rest.
inline constexpr std::size_t SMALL_BODY = 16 * 1024;

// The bound on what the bodies of all a server's requests hold reserved at once, and what they
// hold of it: shared by its event loops, which take it in slices (BodyBudget), so that it is
// touched only when a loop's slices run out or pile up, never by a request of ordinary size.
class BodyMemory {
public:
    explicit BodyMemory(std::size_t cap) noexcept : cap_(cap) {}
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    // Takes `bytes` when what is taken stays at most `limit` (no more than the cap); else false,
    // and nothing is taken. Safe from any thread.
    bool Take(std::size_t bytes, std::size_t limit) noexcept;
    void Give(std::size_t bytes) noexcept { taken_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t Cap() const noexcept { return cap_; }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> taken_{0};
};

// One event loop's part of a BodyMemory: the slices it has taken, and what the bodies of its
// requests hold of them. A body that would need more than the memory has (beyond three quarters
// of it for one larger than SMALL_BODY) is refused (503) rather than waited for. Used on the
// loop's thread alone; the scrape reads Reserved from any thread. While it lives it is on the
// metrics page (cardbot_http_body_memory_bytes).
class BodyBudget {
public:
    // What a loop takes from the shared memory at a time, and keeps of it unused at most twice.
    static constexpr std::size_t SLICE = 64 * 1024;

    BodyBudget();  // unbounded until Attach
    ~BodyBudget();
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Before the loop runs; `memory` outlives the loop.
    void Attach(BodyMemory* memory) noexcept { memory_ = memory; }

    // Takes `bytes` for a body growing to `grownTo` bytes, from the slices held when a small body
    // fits in them, else from the shared memory. False when the memory refuses, and nothing is
    // taken.
    bool Take(std::size_t bytes, std::size_t grownTo) noexcept {
        const std::size_t used = Reserved();
        if (memory_ != nullptr && (grownTo > SMALL_BODY || bytes > held_ - used) &&
            !takeShared(bytes, grownTo)) {
            return false;
        }
        reserved_.store(used + bytes, std::memory_order_relaxed);
        return true;
    }
    void Give(std::size_t bytes) noexcept {
        const std::size_t used = Reserved() - bytes;
        reserved_.store(used, std::memory_order_relaxed);
        if (memory_ != nullptr && held_ - used > 2 * SLICE) giveBack(used);
    }
    // What the bodies hold now.
    std::size_t Reserved() const noexcept { return reserved_.load(std::memory_order_relaxed); }

private:
    bool takeShared(std::size_t bytes, std::size_t grownTo) noexcept;
    void giveBack(std::size_t used) noexcept;

    BodyMemory* memory_ = nullptr;  // null: unbounded
    std::size_t held_ = 0;          // taken from memory_, in slices
    // Written by the loop alone, read by scrapes; its own cache line, apart from other loops'.
    alignas(64) std::atomic<std::size_t> reserved_{0};
};

}  // namespace detail

// The body of a request: a string in the request's arena (arena.hpp). Beast's string body reserves
// the whole Content-Length as soon as the head is read, so that a head announcing 1 MiB cost 1 MiB
// for as long as its sender took to send nothing more (up to the body's time-out). This one grows
// as the bytes arrive: to what has arrived, then at least doubling, never beyond the announced
// length (MAX_BODY for a chunked body), so that a body never holds more than twice what its peer
// has sent. Each growth is charged to the budget of the arena (RequestArena::Bodies), given back
// when the request ends; a growth that the budget refuses fails the read with
// beast::http::error::buffer_overflow, which the connection answers with 503.
struct GrowingBody {
    using value_type = std::basic_string<char, std::char_traits<char>, ArenaAllocator<char>>;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body), budget_(body.get_allocator().arena()->Bodies()) {}
        ~reader() {
            if (budget_ != nullptr) budget_->Give(charged_);
        }
        reader(const reader&) = delete;
        reader& operator=(const reader&) = delete;

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec);

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            const std::size_t extra = boost::beast::buffer_bytes(buffers);
            const std::size_t size = body_.size();
            if (extra > limit_ - size) {
                ec = boost::beast::http::error::body_limit;
                return 0;
            }
            if (size + extra > body_.capacity() && !grow(size + extra)) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(piece.data()), piece.size());
            }
            ec = {};
            return extra;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        // Makes room for `needed` bytes; false when the budget refuses it.
        bool grow(std::size_t needed);

        value_type& body_;
        detail::BodyBudget* budget_;  // the loop's, which outlives every request; null: unbounded
        std::size_t limit_ = std::numeric_limits<std::size_t>::max();  // set by init
        std::size_t charged_ = 0;  // taken from the budget for this body so far
    };
};

}  // namespace platform::http
