#include "cardsinfo/names.hpp"

#include <cstdint>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include "cardsinfo/names_internal.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/pacer.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/lower.hpp"

namespace cardsinfo {

namespace {

namespace json = boost::json;
using boost::system::error_code;

// Scryfall refuses requests that lack an Accept header (and a User-Agent, which the client sends
// on every request).
constexpr const char* ACCEPT = "Accept: application/json;q=0.9,*/*;q=0.8";

// Events of Boost.JSON's streaming parser, reduced to the two members wanted: no document tree
// is built, and keys and strings that arrive in parts are joined here.
class CardHandler {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Card Decoded;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return enter(); }
    bool on_object_end(std::size_t, error_code&) { return leave(); }
    bool on_array_begin(error_code&) { return enter(); }
    bool on_array_end(std::size_t, error_code&) { return leave(); }

    // Keys at depth 1 are the top-level object's members (a top-level array has none).
    bool on_key_part(json::string_view part, std::size_t, error_code&) {
        if (depth_ == 1) key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, error_code&) {
        if (depth_ != 1) return true;
        key_.append(part.data(), part.size());
        target_ = key_ == "name" ? &Decoded.Name : key_ == "layout" ? &Decoded.Layout : nullptr;
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, error_code&) {
        if (target_ != nullptr && depth_ == 1) value_.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view part, std::size_t, error_code&) {
        if (target_ == nullptr || depth_ != 1) return true;
        value_.append(part.data(), part.size());
        *target_ = std::move(value_);
        value_.clear();
        target_ = nullptr;
        return true;
    }

    // Any other value of a wanted member leaves its field as it was.
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, error_code&) { return other(); }
    bool on_uint64(std::uint64_t, json::string_view, error_code&) { return other(); }
    bool on_double(double, json::string_view, error_code&) { return other(); }
    bool on_bool(bool, error_code&) { return other(); }
    bool on_null(error_code&) { return other(); }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

private:
    bool enter() {
        other();  // an object or array as a wanted member's value
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    bool other() {
        if (depth_ == 1) target_ = nullptr;
        return true;
    }

    std::size_t depth_ = 0;
    std::string key_;
    std::string value_;
    std::string* target_ = nullptr;
};

}  // namespace

namespace detail {

Card decodeCard(std::string_view body) {
    json::parse_options options;
    // Nesting costs the streaming parser no more than a small stack entry per level; the bound
    // only has to keep absurd documents from growing that stack without end.
    options.max_depth = 10'000;
    json::basic_parser<CardHandler> parser(options);
    error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec || used != body.size() || !parser.done()) return {};
    return std::move(parser.handler().Decoded);
}

}  // namespace detail

boost::asio::awaitable<std::string> GetCardByUrl(const Scryfall& scryfall, std::string url) {
    co_await scryfall.Pace.Wait();
    platform::http::Request request{std::move(url), {ACCEPT}, false};
    auto response = co_await scryfall.Http.Get(std::move(request));
    if (!response) co_return std::string();
    co_return detail::decodeCard(response->Body).getName();
}

boost::asio::awaitable<std::string> GetNameByCardId(const Scryfall& scryfall, std::string set,
                                                    std::string number) {
    std::string url = scryfall.Api + "/cards/" +
                      platform::text::EscapePathSegment(platform::text::ToLowerSimple(set)) + "/" +
                      platform::text::EscapePathSegment(number);
    co_return co_await GetCardByUrl(scryfall, std::move(url));
}

boost::asio::awaitable<std::string> GetOriginalName(const Scryfall& scryfall, std::string name) {
    std::string url = scryfall.Api + "/cards/named?fuzzy=" + platform::text::EscapeQuery(name);
    co_return co_await GetCardByUrl(scryfall, std::move(url));
}

}  // namespace cardsinfo
