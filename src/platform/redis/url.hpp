#pragma once

// The Redis server's address as one URL (REDIS_URL), read at start into the connection part of
// Options.

#include <optional>
#include <string>
#include <string_view>

#include "platform/redis/client.hpp"

namespace platform::redis {

// Reads `url` into a copy of `base` whose Kind, Host, Port, Path, User, Password and Database
// it replaces (every other field keeps base's value). The forms:
//   redis://[[user]:password@]host[:port][/db]    plain TCP
//   rediss://[[user]:password@]host[:port][/db]   TLS, the certificate verified for host
//   unix://[[user]:password@]/path/to.sock[?db=N] a unix-domain socket
// The scheme in any letter case; host a name of letters, digits, "-", "." and "_", or an IPv6
// address in brackets; port 1-65535 (6379 when left out); db a decimal number up to 2^31-1 (0
// when left out); user and password percent-decoded, the password not empty (a user alone is
// refused: its meaning differs between tools). Refused as well: any other scheme, a query on
// redis:// and rediss://, any query but db=N on unix://, a host on unix://, a fragment, and
// bytes that must be percent-encoded (space, control bytes, non-ASCII).
// On refusal gives nothing and `why` says which part is wrong without quoting it.
std::optional<Options> ParseUrl(std::string_view url, std::string& why, Options base = {});

// `url` as a refusal may show it: its scheme and "://", then "****" for whatever follows them;
// "****" alone when it does not start with a scheme. No part after the scheme is shown: in a
// malformed URL the password cannot always be told from the host, port or path
// ("redis://:secret" has no "@", "redis://:pa/ss@h" an unescaped "/"), and the reason ParseUrl
// gives names the part that is wrong.
std::string RedactUrl(std::string_view url);

// The address of `options` as a URL of the form ParseUrl reads, for messages such as the start
// line: "redis://localhost:6379/0", "rediss://user:****@[::1]:6380/2",
// "unix://:****@/run/redis.sock?db=2". A password shows as "****", never itself; the user and the
// socket's path are percent-encoded where ParseUrl needs it, so that the text, with the password
// put back, reads as the same address.
std::string DisplayUrl(const Options& options);

}  // namespace platform::redis
