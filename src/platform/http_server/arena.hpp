#pragma once
// Per-connection memory for a request's header fields and body, so that an ordinary request
// costs no call to malloc on the hot path.

#include <cstddef>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CARDBOT_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CARDBOT_ARENA_ASAN 1
#endif
#endif
#ifdef CARDBOT_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace platform::http {
namespace detail {

class BodyBudget;  // body.hpp

// AddressSanitizer's view of the arena's block (nothing without it).
inline void poison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef CARDBOT_ARENA_ASAN
    __asan_poison_memory_region(p, n);
#endif
}
inline void unpoison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef CARDBOT_ARENA_ASAN
    __asan_unpoison_memory_region(p, n);
#endif
}

#ifdef CARDBOT_ARENA_ASAN
inline constexpr bool REUSE_ARENA = false;
#else
inline constexpr bool REUSE_ARENA = true;
#endif

}  // namespace detail

// Memory for one request's header fields and body: a block owned by the connection, handed out
// in order and given back in reverse, so that a request of ordinary size costs no call to
// malloc. What does not fit (a large body) comes from operator new. Used from the connection's
// loop thread only; everything taken from it is given back before the next request starts.
// Under AddressSanitizer the block never hands out the same bytes twice (once it is used up,
// requests take their memory from the heap) and what was given back stays poisoned, so that a
// reader of a request that has ended (a task holding a view into the body) is still caught.
class RequestArena {
public:
    static constexpr std::size_t SIZE = 2048;

    RequestArena() noexcept { detail::poison(block_, SIZE); }
    ~RequestArena() { detail::unpoison(block_, SIZE); }
    RequestArena(const RequestArena&) = delete;
    RequestArena& operator=(const RequestArena&) = delete;

    void* allocate(std::size_t bytes, std::size_t align) {
        const std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (align <= alignof(std::max_align_t) && at + bytes <= SIZE) {
            used_ = at + bytes;
            detail::unpoison(block_ + at, bytes);
            return block_ + at;
        }
        return ::operator new (bytes, std::align_val_t{align});
    }

    void deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
        auto* byte = static_cast<unsigned char*>(p);
        if (byte >= block_ && byte < block_ + SIZE) {
            // Only the last piece handed out can be reused at once; the rest comes back with
            // the start of the next request (reset).
            if (detail::REUSE_ARENA && byte + bytes == block_ + used_) {
                used_ = static_cast<std::size_t>(byte - block_);
            }
            detail::poison(p, bytes);
            return;
        }
        ::operator delete (p, std::align_val_t{align});
    }

    void reset() noexcept {
        if (detail::REUSE_ARENA) used_ = 0;
        detail::poison(block_, used_);
    }

    // The budget that the bodies of this arena's requests are charged to (body.hpp): the
    // connection's event loop's, which outlives the arena; null: bodies are not bounded.
    void ChargeBodiesTo(detail::BodyBudget* budget) noexcept { bodies_ = budget; }
    detail::BodyBudget* Bodies() const noexcept { return bodies_; }

private:
    alignas(std::max_align_t) unsigned char block_[SIZE];
    std::size_t used_ = 0;
    detail::BodyBudget* bodies_ = nullptr;
};

// A standard allocator over a RequestArena, which outlives every container that uses it.
template <class T>
class ArenaAllocator {
public:
    using value_type = T;

    explicit ArenaAllocator(RequestArena& arena) noexcept : arena_(&arena) {}
    // Implicit, as the allocator requirements ask of the conversion between rebound allocators.
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept  // NOLINT(google-explicit-constructor)
        : arena_(other.arena()) {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        arena_->deallocate(p, n * sizeof(T), alignof(T));
    }

    RequestArena* arena() const noexcept { return arena_; }

    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return arena_ == other.arena();
    }

private:
    RequestArena* arena_;
};

}  // namespace platform::http
