/*
 * Reads a Redis URL into Options and writes Options or a raw URL back as text that hides the
 * password. ParseUrl works on its own copy of the base options through readUrl: checkBytes looks
 * at the raw bytes, cut splits the text into Parts, and the user information, then the socket or
 * server part, is read from those. Splitting comes before percent-decoding, so an escaped
 * delimiter is never taken for a real one. Each step returns a Why, and the first one that holds a
 * reason ends the reading. DisplayUrl and RedactUrl are independent of that path and share only
 * the mask.
 */
#include "platform/redis/url.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v6.hpp>

#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/numbers.hpp"

namespace platform::redis {
namespace {

constexpr std::string_view REDACTED = "****";

// Why one part of the URL does not read, or nothing when it reads. Every reason is a constant
// that names the part: none quotes the URL, whose password cannot always be told from its host
// ("redis://:secret" has no "@").
using Why = std::optional<std::string_view>;

// The URL cut at its delimiters, nothing decoded yet.
struct Parts {
    Transport Kind = Transport::Tcp;
    std::optional<std::string_view> UserInfo;  // before the authority's last "@"
    std::string_view HostPort;                 // the rest of the authority
    std::string_view AfterAuthority;           // from the first "/" or "?" after "://"
    std::string_view Path;                     // AfterAuthority up to its "?"
    std::optional<std::string_view> Query;     // after that "?"
};

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    if (!text::PercentDecode(text, out)) return std::nullopt;
    return out;
}

// RFC 3986's scheme: a letter, then letters, digits, "+", "-" and ".".
bool schemeName(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text.front())) return false;
    for (const char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// "%" is not among these, so a host cannot be percent-encoded; readHostPort stores it exactly as
// written.
bool hostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Spaces, control bytes and non-ASCII bytes would have to be percent-encoded in any part.
Why checkBytes(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            return "has a space, a control byte or a non-ASCII byte: percent-encode it";
        }
    }
    return std::nullopt;
}

Why readScheme(std::string_view scheme, Transport& kind) {
    if (text::EqualsIgnoringAsciiCase(scheme, "redis")) {
        kind = Transport::Tcp;
    } else if (text::EqualsIgnoringAsciiCase(scheme, "rediss")) {
        kind = Transport::Tls;
    } else if (text::EqualsIgnoringAsciiCase(scheme, "unix")) {
        kind = Transport::Unix;
    } else {
        return "has a scheme other than redis://, rediss:// or unix://";
    }
    return std::nullopt;
}

// The scheme, then the authority up to the first "/" or "?", its user information ending at
// its last "@" (so that a raw "@" in a password reads), then the path and the query.
Why cut(std::string_view url, Parts& parts) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return "is not a URL; it starts with redis://, rediss:// or unix://";
    }
    if (const Why why = readScheme(url.substr(0, schemeEnd), parts.Kind)) return why;
    if (url.find('#') != std::string_view::npos) {
        return "has a fragment (\"#\"); a \"#\" in the password is written %23";
    }
    const std::string_view rest = url.substr(schemeEnd + 3);
    // With neither delimiter present the search gives npos; min turns that into the length, since
    // substr throws when it starts past the end.
    const auto authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    parts.AfterAuthority = rest.substr(authorityEnd);
    const auto queryStart = parts.AfterAuthority.find('?');
    parts.Path = parts.AfterAuthority.substr(0, queryStart);
    if (queryStart != std::string_view::npos) {
        parts.Query = parts.AfterAuthority.substr(queryStart + 1);
    }
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) parts.UserInfo = authority.substr(0, at);
    parts.HostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return std::nullopt;
}

// "[user]:password".
Why readUserInfo(std::string_view info, Options& options) {
    // The first ":" separates the two, so a password may hold a raw ":" but a user name has to
    // write it as %3A. Decoding each half only after the cut keeps that %3A from acting as the
    // separator.
    const auto colon = info.find(':');
    if (colon == std::string_view::npos) {
        return "has user information without a \":\": write user:password@, or :password@ for "
               "the default user";
    }
    auto user = percentDecoded(info.substr(0, colon));
    if (!user) return "has a bad percent escape in the user name";
    auto password = percentDecoded(info.substr(colon + 1));
    if (!password) return "has a bad percent escape in the password";
    // An empty password is refused here, whereas an empty user name passes and stands for the
    // default user.
    if (password->empty()) return "has an empty password";
    options.User = std::move(*user);
    options.Password = std::move(*password);
    return std::nullopt;
}

constexpr std::uint64_t MAX_DATABASE = std::numeric_limits<std::int32_t>::max();

// The bound given to ParseWhole keeps the number within 31 bits, so the cast to 32 bits below
// loses nothing.
Why readDatabase(std::string_view text, Options& options) {
    const auto db = text::ParseWhole(text, MAX_DATABASE);
    if (!db) return "has a database that is not a number from 0 to 2147483647";
    options.Database = static_cast<std::uint32_t>(*db);
    return std::nullopt;
}

// "unix://" and "[user:password@]", then the socket's absolute path and "?db=N".
Why readSocket(const Parts& parts, Options& options) {
    if (!parts.HostPort.empty()) {
        return "names a host; a unix socket is unix:///path/to.sock (three slashes)";
    }
    auto path = percentDecoded(parts.Path);
    if (!path) return "has a bad percent escape in the socket path";
    // These checks need the decoded path: %00 becomes a NUL byte only then, and a NUL would cut
    // the name short where it is read as a C string. A lone "/" is refused by the size, as it
    // names no socket. The length limit below likewise counts decoded bytes.
    if (path->size() < 2 || path->front() != '/' || path->find('\0') != std::string::npos) {
        return "has no absolute socket path (unix:///path/to.sock)";
    }
    if (path->size() > MAX_SOCKET_PATH) return "has a socket path longer than 107 bytes";
    options.Path = std::move(*path);
    if (!parts.Query) return std::nullopt;
    if (!parts.Query->starts_with("db=")) return "has a query other than ?db=N";
    // All that follows "db=" is handed over as the number; "&" has no meaning as a separator here.
    return readDatabase(parts.Query->substr(3), options);
}

// "[v6]" and what follows it; `rest` is "" or ":port".
Why cutBracketedHost(std::string_view text, std::string_view& host, std::string_view& rest) {
    // For "[::1]:6380" the "]" is at index 4, so `host` becomes "::1" without brackets and `rest`
    // becomes ":6380". Options.Host holds the bare address, and DisplayUrl adds the brackets
    // again.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return "has a \"[\" without \"]\"";
    host = text.substr(1, close - 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    // Asio's parser accepts a zone such as "fe80::1%eth0", so the "%" has to be looked for
    // separately.
    if (ec || host.find('%') != std::string_view::npos) {
        return "has no IPv6 address (without zone) inside its brackets";
    }
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
        return "has something other than a port after the \"]\"";
    }
    return std::nullopt;
}

// "name" and what follows it; `rest` is "" or ":port".
Why cutNamedHost(std::string_view text, std::string_view& host, std::string_view& rest) {
    const auto colon = text.find(':');
    // Two colons mean an unbracketed IPv6 address, where the port could not be told from the last
    // group: "::1:6380" reads either way.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        return "has more than one \":\" in its host and port (an IPv6 address goes in brackets)";
    }
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty()) return "has no host";
    for (const char c : host) {
        if (!hostByte(c)) {
            return "has a host that is not a name of letters, digits, \"-\", \".\" and \"_\" (an "
                   "IPv6 address goes in brackets)";
        }
    }
    return std::nullopt;
}

// "host[:port]".
Why readHostPort(std::string_view text, Options& options) {
    std::string_view host;
    std::string_view rest;
    const Why why =
        text.starts_with('[') ? cutBracketedHost(text, host, rest) : cutNamedHost(text, host, rest);
    if (why) return why;
    options.Host = std::string(host);
    // The default is set even when `base` had another port, so that a URL without a port means the
    // same whatever the base.
    options.Port = 6379;
    if (rest.empty()) return std::nullopt;
    const auto port = text::ParseWhole(rest.substr(1), std::numeric_limits<std::uint16_t>::max());
    if (!port || *port == 0) return "has a port that is not 1 to 65535";
    options.Port = static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

// "redis://" or "rediss://" and "[[user]:password@]", then "host[:port]" and "/db".
Why readServer(const Parts& parts, Options& options) {
    // A socket path left in the base options must not survive into a TCP or TLS address.
    options.Path.clear();
    // An "@" past the host can only be a password's "/" or "?" left unescaped.
    if (parts.AfterAuthority.find('@') != std::string_view::npos) {
        return "has an \"@\" after the host; a \"/\", \"?\" or \"@\" in the password is written "
               "%2F, %3F or %40";
    }
    if (const Why why = readHostPort(parts.HostPort, options)) return why;
    if (parts.Query) return "has a query; the database goes in the path (/2)";
    // A lone "/" counts as no database and keeps the 0 set by readUrl; "/2" passes "2" on.
    if (parts.Path.size() > 1) return readDatabase(parts.Path.substr(1), options);
    return std::nullopt;
}

// Writes into `options` as it goes, so after a refusal they may be half changed and must be thrown
// away; ParseUrl does so with its copy. User, password and database are reset before the parts are
// read, so that a URL without them does not inherit those of the base.
Why readUrl(std::string_view url, Options& options) {
    if (const Why why = checkBytes(url)) return why;
    Parts parts;
    if (const Why why = cut(url, parts)) return why;
    options.Kind = parts.Kind;
    options.User.clear();
    options.Password.clear();
    options.Database = 0;
    if (parts.UserInfo) {
        if (const Why why = readUserInfo(*parts.UserInfo, options)) return why;
    }
    return parts.Kind == Transport::Unix ? readSocket(parts, options) : readServer(parts, options);
}

}  // namespace

// `why` is written only on a refusal; after a success it still holds what the caller had in it.
std::optional<Options> ParseUrl(std::string_view url, std::string& why, Options base) {
    if (const Why refused = readUrl(url, base)) {
        why.assign(*refused);
        return std::nullopt;
    }
    return base;
}

namespace {

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// `text` with every byte but the unreserved ones (and `keep`) percent-encoded.
void appendEncoded(std::string& out, std::string_view text, char keep = '\0') {
    for (const char c : text) {
        // A NUL in `keep` means that no extra byte is kept, and the first test makes sure that a
        // NUL in `text` is still encoded in that case.
        if (unreserved(c) || (keep != '\0' && c == keep)) {
            out += c;
        } else {
            text::AppendPercent(out, static_cast<unsigned char>(c));
        }
    }
}

}  // namespace

std::string DisplayUrl(const Options& options) {
    std::string out = options.Kind == Transport::Unix  ? "unix://"
                      : options.Kind == Transport::Tls ? "rediss://"
                                                       : "redis://";
    // The user is shown only along with a password, because ParseUrl refuses a user alone and the
    // text would not read back.
    if (!options.Password.empty()) {
        appendEncoded(out, options.User);
        // The mask is appended as it is: appendEncoded would turn each "*" into %2A.
        out.append(":").append(REDACTED).append("@");
    }
    if (options.Kind == Transport::Unix) {
        // Keeping "/" leaves the path legible, while a "?" or "#" in it is encoded and so cannot
        // be read as the start of a query or fragment.
        appendEncoded(out, options.Path, '/');
        out.append("?db=");
        out.append(std::to_string(options.Database));
        return out;
    }
    // A ":" in the host marks an IPv6 address, whose brackets keep its colons apart from the one
    // before the port.
    if (options.Host.find(':') != std::string::npos) {
        out.append("[").append(options.Host).append("]");
    } else {
        appendEncoded(out, options.Host);
    }
    out.append(":");
    out.append(std::to_string(options.Port));
    out.append("/");
    out.append(std::to_string(options.Database));
    return out;
}

std::string RedactUrl(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || !schemeName(url.substr(0, schemeEnd))) {
        return std::string(REDACTED);
    }
    std::string out(url.substr(0, schemeEnd + 3));
    if (schemeEnd + 3 < url.size()) out.append(REDACTED);
    return out;
}

}  // namespace platform::redis
