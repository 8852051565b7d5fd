/*
 * Loops over write(2), dropping the bytes each call took, so an error midway leaves the earlier
 * bytes written; empty text makes no call.
 */
#include "platform/write_whole.hpp"

#include <cerrno>

#include <unistd.h>

namespace platform {

int WriteWhole(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace platform
