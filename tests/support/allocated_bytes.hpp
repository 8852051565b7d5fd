#pragma once
// The heap memory the process holds allocated now, as its allocator counts it: for a test that
// checks what a burst of input made the code under test reserve. Header-only.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CARDBOT_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CARDBOT_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef CARDBOT_SANITIZER_ALLOCATOR
// The sanitizers' runtimes export it (sanitizer/allocator_interface.h, which g++ 12 does not
// ship, declares it so).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace testsupport {

// Bytes allocated and not yet freed, by every thread: the sanitizers' allocator's count, or
// glibc's (its arenas and its mmap'd blocks) in a build without one. Reserved memory counts
// whether or not its pages were touched, which is what a bound on address space sees.
inline std::size_t AllocatedBytes() {
#ifdef CARDBOT_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace testsupport
