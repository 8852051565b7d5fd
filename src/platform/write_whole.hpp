#pragma once

#include <string_view>

namespace platform {

// Writes all of `text` to `fd` with as few write(2) calls as the kernel allows (one for a pipe
// up to PIPE_BUF bytes, so that lines from several threads never interleave), retrying after
// EINTR and short writes. Nothing is buffered. A failure (a closed pipe, a full disk) ends the
// writing and gives its errno, else 0: the process's output drops it, being best effort and never
// to stop serving; a file of the bot's own reports it.
int WriteWhole(int fd, std::string_view text) noexcept;

}  // namespace platform
