#pragma once

namespace platform {

// Makes a write to a peer or a log reader that has gone fail with EPIPE instead of ending the
// process. The server writes replies and its log to such peers, and every libcurl transfer sets
// CURLOPT_NOSIGNAL, so libcurl no longer masks the signal around its own writes. The one place
// the process ignores SIGPIPE; idempotent, safe from any thread.
void IgnoreSigpipe() noexcept;

}  // namespace platform
