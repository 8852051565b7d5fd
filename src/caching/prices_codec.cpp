#include "caching/prices_codec.hpp"

#include <cstddef>
#include <cstdint>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/errors.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/numbers.hpp"

namespace caching {

std::string EncodePrices(const std::optional<std::vector<cardsinfo::CardPrice>>& prices) {
    if (!prices) return "null";
    std::string out;
    // The keys and punctuation of one entry take 43 bytes; the texts dominate the rest.
    std::size_t estimate = 2;
    for (const auto& p : *prices) estimate += 64 + p.Name.size() + p.Link.size() + p.Edition.size();
    out.reserve(estimate);
    out += '[';
    for (const auto& p : *prices) {
        if (out.size() > 1) out += ',';
        out += "{\"Name\":";
        platform::json::AppendString(out, p.Name);
        out += ",\"Price\":";
        if (!platform::json::AppendNumber(out, p.Price)) return {};
        out += ",\"Link\":";
        platform::json::AppendString(out, p.Link);
        out += ",\"Edition\":";
        platform::json::AppendString(out, p.Edition);
        out += '}';
    }
    out += ']';
    return out;
}

namespace {

// Builds the list straight from Boost.JSON's event stream. Returning false stops the parse; the
// caller then throws the partial list away, so a text that is malformed or of a foreign shape
// fills nothing.
class PricesHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::optional<std::vector<cardsinfo::CardPrice>> List;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code& ec) {
        if (skipping() || isUnknownMember()) return enterSkipped();
        if (level_ != Level::Top) return foreign(ec);
        List.emplace();
        level_ = Level::List;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (skipping()) return leaveSkipped();
        level_ = Level::Top;
        return true;
    }

    bool on_object_begin(boost::system::error_code& ec) {
        if (skipping() || isUnknownMember()) return enterSkipped();
        if (level_ != Level::List) return foreign(ec);
        List->emplace_back();
        level_ = Level::Entry;
        field_ = Field::Unknown;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (skipping()) return leaveSkipped();
        level_ = Level::List;
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (!skipping()) part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (skipping()) return true;
        part_.append(s.data(), s.size());
        field_ = part_ == "Name"      ? Field::Name
                 : part_ == "Price"   ? Field::Price
                 : part_ == "Link"    ? Field::Link
                 : part_ == "Edition" ? Field::Edition
                                      : Field::Unknown;
        part_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (!skipping()) part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (skipping()) return true;
        part_.append(s.data(), s.size());
        std::string value = std::move(part_);
        part_.clear();
        if (isUnknownMember()) return true;
        std::string* target = textField();
        if (target == nullptr) return foreign(ec);
        *target = std::move(value);
        return true;
    }

    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        if (!skipping()) part_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }

    bool on_bool(bool, boost::system::error_code& ec) {
        if (skipping() || isUnknownMember()) return true;
        return foreign(ec);
    }
    bool on_null(boost::system::error_code& ec) {
        // A null member leaves its field as it is; a null document is no list.
        if (skipping() || level_ == Level::Entry || level_ == Level::Top) return true;
        return foreign(ec);
    }

    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    enum class Level { Top, List, Entry };
    enum class Field { Unknown, Name, Price, Link, Edition };

    bool skipping() const { return skipDepth_ > 0; }
    bool enterSkipped() {
        ++skipDepth_;
        return true;
    }
    bool leaveSkipped() {
        --skipDepth_;
        return true;
    }
    bool isUnknownMember() const { return level_ == Level::Entry && field_ == Field::Unknown; }

    std::string* textField() {
        if (level_ != Level::Entry) return nullptr;
        switch (field_) {
            case Field::Name:
                return &List->back().Name;
            case Field::Link:
                return &List->back().Link;
            case Field::Edition:
                return &List->back().Edition;
            case Field::Unknown:
            case Field::Price:
                break;
        }
        return nullptr;
    }

    bool number(boost::json::string_view s, boost::system::error_code& ec) {
        if (skipping()) return true;
        part_.append(s.data(), s.size());
        const std::string text = std::move(part_);
        part_.clear();
        if (isUnknownMember()) return true;
        if (level_ != Level::Entry || field_ != Field::Price) return foreign(ec);
        // Boost.JSON's own double is not always the nearest one; ParseDouble's is, so a price
        // reads back as exactly the double that was written. A JSON number is one of the forms
        // it reads; one too small for a double is a zero of its sign, one too large fails.
        const auto value = platform::text::ParseDouble(text);
        if (!value) return foreign(ec);
        List->back().Price = *value;
        return true;
    }

    static bool foreign(boost::system::error_code& ec) {
        ec = platform::Errc::Parse;
        return false;
    }

    Level level_ = Level::Top;
    Field field_ = Field::Unknown;
    std::size_t skipDepth_ = 0;  // depth inside the value of an unknown member
    std::string part_;           // the pieces of the key, string or number being read
};

}  // namespace

std::optional<std::vector<cardsinfo::CardPrice>> DecodePrices(std::string_view text) {
    boost::json::basic_parser<PricesHandler> parser{boost::json::parse_options{}};
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) return std::nullopt;
    return std::move(parser.handler().List);
}

}  // namespace caching
