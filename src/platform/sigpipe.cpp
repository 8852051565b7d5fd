/*
 * Sets the process-wide SIGPIPE disposition to ignore, replacing whatever was installed before.
 */
#include "platform/sigpipe.hpp"

#include <csignal>

namespace platform {

void IgnoreSigpipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
