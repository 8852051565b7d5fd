#include "platform/redis/url.hpp"

#include <cstdint>
#include <limits>

#include <boost/asio/ip/address_v6.hpp>

#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"
#include "platform/text/numbers.hpp"

namespace platform::redis {
namespace {

constexpr std::string_view REDACTED = "****";

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    if (!text::PercentDecode(text, out)) return std::nullopt;
    return out;
}

// Plain ASCII ranges, independent of the locale. "%" is not among them, so a host with percent
// escapes is refused, not decoded.
bool hostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Returns false so that a reader can set the reason and fail in one return statement.
bool refuse(std::string& why, std::string_view text) {
    why.assign(text);
    return false;
}

// "[user]:password" into the options.
bool readUserInfo(std::string_view info, Options& options, std::string& why) {
    // The first colon separates, before decoding: "a:b:c" is user "a" with password "b:c", and a
    // colon in the user name has to be written %3A.
    const auto colon = info.find(':');
    if (colon == std::string_view::npos) {
        return refuse(why,
                      "has user information without a \":\": write user:password@, or "
                      ":password@ for the default user");
    }
    auto user = percentDecoded(info.substr(0, colon));
    if (!user) return refuse(why, "has a bad percent escape in the user name");
    auto password = percentDecoded(info.substr(colon + 1));
    if (!password) return refuse(why, "has a bad percent escape in the password");
    if (password->empty()) return refuse(why, "has an empty password");
    // Stored only after both parts have passed; ":pw" leaves the user empty, which stands for the
    // default user.
    options.User = std::move(*user);
    options.Password = std::move(*password);
    return true;
}

// "host[:port]" of redis:// and rediss://.
bool readHostPort(std::string_view text, Options& options, std::string& why) {
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return refuse(why, "has a \"[\" without \"]\"");
        // For "[::1]:6380" the bracket closes at index 4, so the host is "::1" and rest is
        // ":6380". The brackets are not part of the stored host.
        host = text.substr(1, close - 1);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(host), ec);
        // Asio's parser accepts a zone such as "fe80::1%eth0", hence the separate test for "%".
        if (ec || host.find('%') != std::string_view::npos) {
            return refuse(why, "has no IPv6 address (without zone) inside its brackets");
        }
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return refuse(why, "has something other than a port after the \"]\"");
        }
    } else {
        const auto colon = text.find(':');
        // An unbracketed "::1" could be split in several ways, so a second colon is refused
        // instead of guessing where the port starts.
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) != std::string_view::npos) {
            return refuse(why,
                          "has more than one \":\" in its host and port (an IPv6 address goes "
                          "in brackets)");
        }
        host = text.substr(0, colon);
        // substr with npos as its start would throw, so a missing port needs its own case.
        // Otherwise rest keeps its colon, as in the bracket branch.
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.empty()) return refuse(why, "has no host");
        for (const char c : host) {
            if (!hostByte(c)) {
                return refuse(why,
                              "has a host that is not a name of letters, digits, \"-\", \".\" "
                              "and \"_\" (an IPv6 address goes in brackets)");
            }
        }
    }
    options.Host = std::string(host);
    // A URL without a port means 6379, even if the base options had another one.
    options.Port = 6379;
    if (!rest.empty()) {
        const auto port =
            text::ParseWhole(rest.substr(1), std::numeric_limits<std::uint16_t>::max());
        // The limit passed above bounds the port only from above; zero has to be turned away here.
        if (!port || *port == 0) return refuse(why, "has a port that is not 1 to 65535");
        options.Port = static_cast<std::uint16_t>(*port);
    }
    return true;
}

// The largest signed 32-bit value, 2147483647; the refusal in readDatabase spells out the same
// number and must change with it.
constexpr std::uint64_t MAX_DATABASE = std::numeric_limits<std::int32_t>::max();

bool readDatabase(std::string_view text, Options& options, std::string& why) {
    const auto db = text::ParseWhole(text, MAX_DATABASE);
    if (!db) return refuse(why, "has a database that is not a number from 0 to 2147483647");
    options.Database = static_cast<std::uint32_t>(*db);
    return true;
}

}  // namespace

std::optional<Options> ParseUrl(std::string_view url, std::string& why, Options base) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Accepts 0x21 to 0x7E only. Escapes are still encoded here, so "%20" passes and becomes a
        // space later.
        if (byte <= 0x20 || byte >= 0x7F) {
            why = "has a space, a control byte or a non-ASCII byte: percent-encode it";
            return std::nullopt;
        }
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        why = "is not a URL; it starts with redis://, rediss:// or unix://";
        return std::nullopt;
    }
    const std::string_view scheme = url.substr(0, schemeEnd);
    Transport kind = Transport::Tcp;
    if (text::EqualsIgnoringAsciiCase(scheme, "rediss")) {
        kind = Transport::Tls;
    } else if (text::EqualsIgnoringAsciiCase(scheme, "unix")) {
        kind = Transport::Unix;
    } else if (!text::EqualsIgnoringAsciiCase(scheme, "redis")) {
        why = "has a scheme other than redis://, rediss:// or unix://";
        return std::nullopt;
    }
    if (url.find('#') != std::string_view::npos) {
        why = "has a fragment (\"#\"); a \"#\" in the password is written %23";
        return std::nullopt;
    }

    const std::string_view rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view afterAuthority =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    const auto queryStart = afterAuthority.find('?');
    const std::string_view path = afterAuthority.substr(0, queryStart);
    const std::optional<std::string_view> query =
        queryStart == std::string_view::npos
            ? std::nullopt
            : std::optional<std::string_view>(afterAuthority.substr(queryStart + 1));

    Options options = std::move(base);
    options.User.clear();
    options.Password.clear();
    options.Database = 0;
    // The user information ends at the authority's last "@": a raw "@" in a password reads.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos && !readUserInfo(authority.substr(0, at), options, why)) {
        return std::nullopt;
    }
    const std::string_view hostPort =
        at == std::string_view::npos ? authority : authority.substr(at + 1);

    options.Kind = kind;
    if (kind == Transport::Unix) {
        if (!hostPort.empty()) {
            why = "names a host; a unix socket is unix:///path/to.sock (three slashes)";
            return std::nullopt;
        }
        auto decoded = percentDecoded(path);
        if (!decoded) {
            why = "has a bad percent escape in the socket path";
            return std::nullopt;
        }
        // The size test refuses both an empty path and a bare "/". A NUL can appear only through
        // decoding "%00", which the byte check at the top cannot see.
        if (decoded->size() < 2 || decoded->front() != '/' ||
            decoded->find('\0') != std::string::npos) {
            why = "has no absolute socket path (unix:///path/to.sock)";
            return std::nullopt;
        }
        // Measured after decoding, since the decoded bytes are what the socket address has to
        // hold.
        if (decoded->size() > MAX_SOCKET_PATH) {
            why = "has a socket path longer than 107 bytes";
            return std::nullopt;
        }
        options.Path = std::move(*decoded);
        if (query) {
            // The database goes in the query because the whole path names the socket: "?db=3"
            // selects 3.
            if (query->substr(0, 3) != "db=") {
                why = "has a query other than ?db=N";
                return std::nullopt;
            }
            if (!readDatabase(query->substr(3), options, why)) return std::nullopt;
        }
        return options;
    }

    // A socket path from the base options must not survive in a TCP or TLS result.
    options.Path.clear();
    // An "@" past the host can only be a password's "/" or "?" left unescaped.
    if (afterAuthority.find('@') != std::string_view::npos) {
        why =
            "has an \"@\" after the host; a \"/\", \"?\" or \"@\" in the password is written "
            "%2F, %3F or %40";
        return std::nullopt;
    }
    if (!readHostPort(hostPort, options, why)) return std::nullopt;
    if (query) {
        why = "has a query; the database goes in the path (/2)";
        return std::nullopt;
    }
    // No path and a bare "/" both keep database 0; "/2" selects 2.
    if (path.size() > 1 && !readDatabase(path.substr(1), options, why)) return std::nullopt;
    return options;
}

std::string RedactUrl(std::string_view url) {
    const auto schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    const std::string_view info = url.substr(start, at - start);
    const auto colon = info.find(':');
    std::string out(url.substr(0, start));
    // The user name stays readable up to the first colon. Without a colon the secret may be all
    // there is, so everything before the "@" is masked.
    if (colon != std::string_view::npos) out.append(info.substr(0, colon + 1));
    out.append(REDACTED);
    out.append(url.substr(at));
    return out;
}

}  // namespace platform::redis
