#pragma once

// The kinds of value a setting takes, for the rows of the settings table: each reads a
// variable's text into a typed value or says why it does not read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/result.hpp"
#include "platform/text/numbers.hpp"

namespace config {

// Why a variable's text does not read: the words after the value in its refusal ("is not on or
// off"), and the value as the refusal shows it when that may not be the text itself (a URL
// that may hold a password).
struct Fault {
    std::string Why;
    std::optional<std::string> Shown;
};

// Reads a variable's whole text, which is never empty (an unset or empty variable reads its
// default), into a T; a Fault when it does not read.
template <class T>
using Kind = std::function<Result<T, Fault>(std::string_view text)>;

namespace detail {
template <class T>
concept ChronoDuration = requires {
    typename T::rep;
    typename T::period;
};

// "a, b or c".
std::string Alternatives(const std::vector<std::string_view>& words);
}  // namespace detail

// A whole decimal number from `least` to `most`: digits only, no sign, blank or unit. T is an
// integer type, or a std::chrono::duration that the number counts ticks of.
template <class T>
Kind<T> Whole(std::uint64_t least, std::uint64_t most, std::string why) {
    return [least, most, why = std::move(why)](std::string_view text) -> Result<T, Fault> {
        const auto number = platform::text::ParseWhole(text, most);
        if (!number || *number < least) return Fault{why, std::nullopt};
        if constexpr (detail::ChronoDuration<T>) {
            return T(static_cast<typename T::rep>(*number));
        } else {
            return static_cast<T>(*number);
        }
    };
}

// A length of time with its unit, a whole number and one of s, m, h or d ("90s", "30m", "12h",
// "1d"), from `least` to `most`.
Kind<std::chrono::seconds> Duration(std::chrono::seconds least, std::chrono::seconds most,
                                    std::string why);

// One of the words of `choices`, exactly (in this letter case, without blanks). The refusal
// lists them: "is not debug, release or test".
template <class T>
Kind<T> OneOf(std::vector<std::pair<std::string_view, T>> choices) {
    std::vector<std::string_view> words;
    for (const auto& choice : choices) words.push_back(choice.first);
    return [choices = std::move(choices), why = "is not " + detail::Alternatives(words)](
               std::string_view text) -> Result<T, Fault> {
        for (const auto& [word, value] : choices) {
            if (text == word) return value;
        }
        return Fault{why, std::nullopt};
    };
}

// What `parse` reads, which gives nothing for a text that does not.
template <class T>
Kind<T> Parsed(std::optional<T> (*parse)(std::string_view), std::string why) {
    return [parse, why = std::move(why)](std::string_view text) -> Result<T, Fault> {
        auto value = parse(text);
        if (!value) return Fault{why, std::nullopt};
        return std::move(*value);
    };
}

// "off" for none, else what `kind` reads; its refusals add ", nor off".
template <class T>
Kind<std::optional<T>> OrOff(Kind<T> kind) {
    return [kind = std::move(kind)](std::string_view text) -> Result<std::optional<T>, Fault> {
        if (text == "off") return std::optional<T>();
        auto value = kind(text);
        if (!value) {
            Fault fault = std::move(value).error();
            fault.Why += ", nor off";
            return fault;
        }
        return std::optional<T>(std::move(*value));
    };
}

// Items separated by ",", none of them empty, each what `item` reads ("en,ru").
template <class T>
Kind<std::vector<T>> ListOf(Kind<T> item, std::string why) {
    return [item = std::move(item),
            why = std::move(why)](std::string_view text) -> Result<std::vector<T>, Fault> {
        std::vector<T> items;
        while (true) {
            const auto comma = text.find(',');
            const std::string_view one = text.substr(0, comma);
            auto value = one.empty() ? Result<T, Fault>(Fault{}) : item(one);
            if (!value) return Fault{why, std::nullopt};
            items.push_back(std::move(*value));
            if (comma == std::string_view::npos) return items;
            text.remove_prefix(comma + 1);
        }
    };
}

// An absolute path ("/var/lib/cardbot"), as it is written.
Kind<std::string> AbsolutePath(std::string why);

}  // namespace config
