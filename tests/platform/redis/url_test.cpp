/*
 * Pins down how Redis connection URLs are read, refused, hidden and shown again. Tables of rows
 * drive parameterised suites, so a new input is usually a new row and not a new test. ParseUrl
 * gives either options or, through its string argument, the reason for refusing, and accepted
 * results are cut down to an Address before the tables compare them. RedactUrl works on raw text
 * that need not parse, while DisplayUrl works on parsed options, and its output must parse back to
 * the same options once the password is restored.
 */
#include "platform/redis/url.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using platform::redis::Options;
using platform::redis::ParseUrl;
using platform::redis::RedactUrl;
using platform::redis::Transport;
using testsupport::PrintTo;

// The connection part of Options, comparable in one go.
struct Address {
    // The defaults let a row stop at the last part it cares about: {TCP, "h", 6379} expects no
    // path, user or password, and database 0. A row that wants only a database still spells out
    // the three empty strings before it, as Ipv6Literal does.
    Address(Transport kind, std::string host, std::uint16_t port, std::string path = "",
            std::string user = "", std::string password = "", std::uint32_t database = 0)
        : Kind(kind),
          Host(std::move(host)),
          Port(port),
          Path(std::move(path)),
          User(std::move(user)),
          Password(std::move(password)),
          Database(database) {}

    Transport Kind = Transport::Tcp;
    std::string Host;
    std::uint16_t Port = 0;
    std::string Path;
    std::string User;
    std::string Password;
    std::uint32_t Database = 0;

    bool operator==(const Address&) const = default;
    // GoogleTest uses this operator to print both sides of a failed comparison. The user and the
    // password go through PrintToString, which puts quotes round them, so an empty value or a
    // space, as in "s cret", can be seen in the message.
    friend std::ostream& operator<<(std::ostream& out, const Address& a) {
        return out << static_cast<int>(a.Kind) << " host=" << a.Host << " port=" << a.Port
                   << " path=" << a.Path << " user=" << testing::PrintToString(a.User)
                   << " password=" << testing::PrintToString(a.Password) << " db=" << a.Database;
    }
};

// The braces call the Address constructor, so the order here must match its parameters: user and
// password are both strings, and swapping them would still compile. Pool settings such as
// ReadTimeout are left behind, which keeps the comparison to what a URL can say.
Address addressOf(const Options& o) {
    return {o.Kind, o.Host, o.Port, o.Path, o.User, o.Password, o.Database};
}

constexpr auto TCP = Transport::Tcp;
constexpr auto TLS = Transport::Tls;
constexpr auto UNIX = Transport::Unix;

struct ReadCase {
    const char* Name;
    const char* Url;
    Address Want;
};

// Port 6379 and database 0 are expected wherever the URL gives none. The unix rows still expect
// host localhost and port 6379, the Options defaults, because a socket path replaces neither. The
// upper limits appear here as accepted values, 65535 for a port and 2147483647 for a database; the
// numbers just above them are in REFUSED_CASES.
const ReadCase READ_CASES[] = {
    {"TheDefault", "redis://localhost:6379/0", {TCP, "localhost", 6379}},
    {"HostAlone", "redis://cache.internal", {TCP, "cache.internal", 6379}},
    {"SchemeInCapitalsTrailingSlash",
     "REDIS://Cache-1.ex_ample:7000/",
     {TCP, "Cache-1.ex_ample", 7000}},
    {"PasswordPercentDecoded",
     "redis://:p%40s%3as%2F%25@h/3",
     {TCP, "h", 6379, "", "", "p@s:s/%", 3}},
    {"UserAndPassword",
     "redis://alice:s%20cret@h:1/2147483647",
     {TCP, "h", 1, "", "alice", "s cret", 2147483647}},
    {"UserPercentDecoded", "redis://%61l%69ce:x@h", {TCP, "h", 6379, "", "alice", "x"}},
    // Leniency where the meaning is still clear: a second ":" and a raw "@" belong to the
    // password.
    {"ColonInPassword", "redis://bob:pa:ss@h", {TCP, "h", 6379, "", "bob", "pa:ss"}},
    {"AtInPassword", "redis://:a@b@h", {TCP, "h", 6379, "", "", "a@b"}},
    {"Ipv6Literal", "redis://[::1]:6380/1", {TCP, "::1", 6380, "", "", "", 1}},
    {"Ipv6LiteralNoPort", "redis://[2001:db8::5]", {TCP, "2001:db8::5", 6379}},
    {"Ipv4LeadingZeroDb", "redis://127.0.0.1:65535/007", {TCP, "127.0.0.1", 65535, "", "", "", 7}},
    {"Tls", "rediss://u:p@redis.example:6380/4", {TLS, "redis.example", 6380, "", "u", "p", 4}},
    {"UnixSocket",
     "unix:///run/redis/redis.sock",
     {UNIX, "localhost", 6379, "/run/redis/redis.sock"}},
    {"UnixSocketDb",
     "unix:///tmp/r%20s.sock?db=5",
     {UNIX, "localhost", 6379, "/tmp/r s.sock", "", "", 5}},
    {"UnixSocketPassword",
     "UNIX://:pw@/run/r.sock?db=0",
     {UNIX, "localhost", 6379, "/run/r.sock", "", "pw"}},
};

class Reads : public testing::TestWithParam<ReadCase> {};

TEST_P(Reads, IntoTheConnectionOptions) {
    std::string why;
    const auto options = ParseUrl(GetParam().Url, why);
    // A refusal has to stop the test here, because the next line dereferences the result; the
    // streamed reason tells which part ParseUrl objected to.
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(addressOf(*options), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(All, Reads, testing::ValuesIn(READ_CASES), testsupport::CaseName());

// The default URL is the Options defaults: with REDIS_URL unset the pool is what it was.
TEST(ParseUrl, DefaultUrlGivesTheDefaultOptions) {
    std::string why;
    const auto options = ParseUrl("redis://localhost:6379/0", why);
    ASSERT_TRUE(options) << why;
    // Comparing with Options{} and not with literals ties the two together: a changed default in
    // Options fails here unless the URL is changed with it.
    EXPECT_EQ(addressOf(*options), addressOf(Options{}));
}

// Only the address is the URL's: the pool's other settings come through, and a URL without
// user information clears the base's.
TEST(ParseUrl, KeepsThePoolSettingsOfTheBase) {
    // The URL below mentions neither a password nor a database, so their return to "" and 0 can
    // only come from ParseUrl clearing them, while 42ms and 3 have to survive the call.
    Options base;
    base.ReadTimeout = 42ms;
    base.MaxConnections = 3;
    base.Password = "from before";
    base.Database = 9;
    std::string why;
    const auto options = ParseUrl("redis://h", why, base);
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->ReadTimeout, 42ms);
    EXPECT_EQ(options->MaxConnections, 3u);
    EXPECT_EQ(options->Password, "");
    EXPECT_EQ(options->Database, 0u);
}

struct RefusedCase {
    const char* Name;
    std::string Url;
    const char* Why;  // the reason, exactly: it names the part that is wrong and quotes none
};

const RefusedCase REFUSED_CASES[] = {
    {"NoScheme", "localhost:6379", "is not a URL; it starts with redis://, rediss:// or unix://"},
    {"OtherScheme", "http://localhost", "has a scheme other than redis://, rediss:// or unix://"},
    {"OneSlash", "redis:/localhost", "is not a URL; it starts with redis://, rediss:// or unix://"},
    {"NoHost", "redis://", "has no host"},
    {"PortWithoutHost", "redis://:6379", "has no host"},
    {"PortZero", "redis://h:0", "has a port that is not 1 to 65535"},
    {"PortTooLarge", "redis://h:65536", "has a port that is not 1 to 65535"},
    {"PortEmpty", "redis://h:", "has a port that is not 1 to 65535"},
    {"PortNotANumber", "redis://h:63a", "has a port that is not 1 to 65535"},
    {"PortSigned", "redis://h:+80", "has a port that is not 1 to 65535"},
    {"DbNegative", "redis://h/-1", "has a database that is not a number from 0 to 2147483647"},
    {"DbTooLarge", "redis://h/2147483648",
     "has a database that is not a number from 0 to 2147483647"},
    {"DbWithMorePath", "redis://h/1/2", "has a database that is not a number from 0 to 2147483647"},
    {"DbNamed", "redis://h/db1", "has a database that is not a number from 0 to 2147483647"},
    {"QueryOnRedis", "redis://h?db=1", "has a query; the database goes in the path (/2)"},
    {"QueryAfterDb", "rediss://h/1?timeout=3", "has a query; the database goes in the path (/2)"},
    {"Fragment", "redis://h/0#x", "has a fragment (\"#\"); a \"#\" in the password is written %23"},
    {"Ipv6WithoutBrackets", "redis://::1:6379",
     "has more than one \":\" in its host and port (an IPv6 address goes in brackets)"},
    {"Ipv6Unclosed", "redis://[::1", "has a \"[\" without \"]\""},
    {"Ipv6ThenJunk", "redis://[::1]x", "has something other than a port after the \"]\""},
    {"Ipv6Zone", "redis://[fe80::1%25eth0]",
     "has no IPv6 address (without zone) inside its brackets"},
    {"Ipv4InBrackets", "redis://[127.0.0.1]",
     "has no IPv6 address (without zone) inside its brackets"},
    {"EscapedHost", "redis://ho%73t",
     "has a host that is not a name of letters, digits, \"-\", \".\" and \"_\" (an IPv6 address "
     "goes in brackets)"},
    {"UserWithoutPassword", "redis://user@h",
     "has user information without a \":\": write user:password@, or :password@ for the default "
     "user"},
    {"EmptyPassword", "redis://u:@h", "has an empty password"},
    {"BadEscapeInPassword", "redis://:p%zz@h", "has a bad percent escape in the password"},
    {"TruncatedEscapeInPassword", "redis://:p%2@h", "has a bad percent escape in the password"},
    {"BadEscapeInUser", "redis://a%4:p@h", "has a bad percent escape in the user name"},
    {"UnescapedSlashInPassword", "redis://:pa/ss@h",
     "has an \"@\" after the host; a \"/\", \"?\" or \"@\" in the password is written %2F, %3F or "
     "%40"},
    {"Space", "redis://h o", "has a space, a control byte or a non-ASCII byte: percent-encode it"},
    {"ControlByte", "redis://h\x01",
     "has a space, a control byte or a non-ASCII byte: percent-encode it"},
    {"NonAscii", "redis://h\xC3\xA9",
     "has a space, a control byte or a non-ASCII byte: percent-encode it"},
    {"UnixWithHost", "unix://host/x.sock",
     "names a host; a unix socket is unix:///path/to.sock (three slashes)"},
    {"UnixRelative", "unix://relative.sock",
     "names a host; a unix socket is unix:///path/to.sock (three slashes)"},
    {"UnixNoPath", "unix://", "has no absolute socket path (unix:///path/to.sock)"},
    {"UnixRoot", "unix:///", "has no absolute socket path (unix:///path/to.sock)"},
    {"UnixNul", "unix:///a%00b", "has no absolute socket path (unix:///path/to.sock)"},
    {"UnixBadEscape", "unix:///a%g0", "has a bad percent escape in the socket path"},
    {"UnixPathTooLong", "unix:///" + std::string(107, 's'),
     "has a socket path longer than 107 bytes"},
    {"UnixBadDb", "unix:///s.sock?db=x",
     "has a database that is not a number from 0 to 2147483647"},
    {"UnixOtherQuery", "unix:///s.sock?timeout=1", "has a query other than ?db=N"},
    {"UnixTwoParameters", "unix:///s.sock?db=1&x=2",
     "has a database that is not a number from 0 to 2147483647"},
};

class Refuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refuses, SayingWhichPart) {
    std::string why;
    // This check does not stop the test, so the reason is compared even when a URL was wrongly
    // accepted. The comparison is of the whole text: rewording a message in the parser means
    // changing each row that expects it.
    EXPECT_FALSE(ParseUrl(GetParam().Url, why));
    EXPECT_EQ(why, GetParam().Why);
}

INSTANTIATE_TEST_SUITE_P(All, Refuses, testing::ValuesIn(REFUSED_CASES), testsupport::CaseName());

TEST(ParseUrl, LongestSocketPathReads) {
    const std::string path = "/" + std::string(106, 's');  // 107 bytes, sun_path's limit
    std::string why;
    const auto options = ParseUrl("unix://" + path, why);
    ASSERT_TRUE(options) << why;
    EXPECT_EQ(options->Path, path);
}

// The URL is raw text that ParseUrl may refuse, as with port 0 in the Password row, and the
// expected text keeps at most the scheme.
struct RedactCase {
    const char* Name;
    const char* Url;
    const char* Want;
};

// Nothing after the scheme is shown, wherever a password may hide in a malformed URL.
const RedactCase REDACT_CASES[] = {
    {"NoUserInformation", "redis://h:6379/0", "redis://****"},
    {"Password", "redis://:hunter2@h:0", "redis://****"},
    {"UserAndPassword", "rediss://alice:hunter2@h", "rediss://****"},
    {"NoColonMayBeAPassword", "redis://hunter2@h", "redis://****"},
    // Without an "@" the password reads as a port, or as a host and port.
    {"PasswordWithoutAt", "redis://:hunter2", "redis://****"},
    {"UserAndPasswordWithoutAt", "redis://alice:hunter2", "redis://****"},
    // Unescaped "/", "@" and "#" in the password: the path and fragment may hold part of it.
    {"SlashInPassword", "redis://:hun/ter2@h/0", "redis://****"},
    {"SlashInPasswordWithoutAt", "redis://:hun/ter2", "redis://****"},
    {"HashInPasswordWithoutAt", "redis://:hun#ter2", "redis://****"},
    {"AtInPassword", "redis://:hun@ter2@h", "redis://****"},
    {"OtherScheme", "http://:hunter2@h", "http://****"},
    {"Unix", "unix://:hunter2@/run/r.sock", "unix://****"},
    {"NothingAfterTheScheme", "unix://", "unix://"},
    {"NoScheme", "localhost:hunter2@h", "****"},
    {"NotASchemeBeforeTheSlashes", ":hunter2@h://x", "****"},
};

class Redacts : public testing::TestWithParam<RedactCase> {};

TEST_P(Redacts, ThePassword) { EXPECT_EQ(RedactUrl(GetParam().Url), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Redacts, testing::ValuesIn(REDACT_CASES), testsupport::CaseName());

// The address for messages: never the password; with it put back in place of "****", the text
// reads as the same address, the URL's parts escaped as they must be.
struct DisplayCase {
    const char* Name;
    const char* Url;
    const char* Want;
    const char* Password;  // what the "****" stands for; "" when there is none
};

const DisplayCase DISPLAY_CASES[] = {
    {"Default", "redis://localhost", "redis://localhost:6379/0", ""},
    {"PasswordAndDatabase", "redis://:s%40cret%2F@cache:6380/2", "redis://:****@cache:6380/2",
     "s%40cret%2F"},
    {"UserOfItsOwn", "rediss://bot%20one:pw@[::1]:6390", "rediss://bot%20one:****@[::1]:6390/0",
     "pw"},
    {"UnixSocket", "unix:///run/redis/redis.sock", "unix:///run/redis/redis.sock?db=0", ""},
    {"UnixSocketEscapedPathWithPassword", "unix://:pw@/run/my%20redis.sock?db=3",
     "unix://:****@/run/my%20redis.sock?db=3", "pw"},
};

class Displays : public testing::TestWithParam<DisplayCase> {};

TEST_P(Displays, TheAddressWithoutThePassword) {
    const auto& row = GetParam();
    std::string why;
    const auto options = ParseUrl(row.Url, why);
    ASSERT_TRUE(options) << why;
    const std::string shown = platform::redis::DisplayUrl(*options);
    EXPECT_EQ(shown, row.Want);
    std::string restored = shown;
    if (const auto at = restored.find("****"); at != std::string::npos) {
        restored.replace(at, 4, row.Password);
    }
    const auto again = ParseUrl(restored, why);
    ASSERT_TRUE(again) << restored << ": " << why;
    // Whole Options are compared here, not just the address part. Both parses run without a base,
    // so the pool settings start out the same on both sides.
    EXPECT_EQ(*again, *options);
}

INSTANTIATE_TEST_SUITE_P(All, Displays, testing::ValuesIn(DISPLAY_CASES), testsupport::CaseName());

}  // namespace
