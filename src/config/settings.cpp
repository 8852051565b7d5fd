#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "endpoints.hpp"
#include "platform/http_server/output.hpp"
#include "platform/redis/url.hpp"

namespace config {
namespace {

constexpr Variable VARIABLES[] = {
    {platform::http::MODE_VARIABLE,
     "debug (the default) writes start-up messages and notes on standard error; release and test "
     "do not"},
    {"CARDBOT_SCRYFALL_INTERVAL_MS",
     "the least time between two requests to Scryfall, in milliseconds (default 100)"},
    {"REDIS_URL",
     "the price cache: redis://[[user]:password@]host[:port][/db], rediss://... for TLS, or "
     "unix:///path/to.sock[?db=N] (default redis://localhost:6379/0)"},
    {"CARDBOT_VK_RATE",
     "the most replies sent to VK a second, spread evenly, a positive whole number (default 20, "
     "what VK takes from a community token)"},
    {"CARDBOT_MAX_PENDING",
     "the messages in work at which new ones are answered 503 for VK to deliver later, a "
     "positive whole number (default 50000, about 0.5 GB)"},
};

std::string_view environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// "<NAME>: "<value>" <why>", the value shown with its non-printable bytes escaped. The value
// may only be one that carries no secret, or one already redacted.
std::string refusal(std::string_view name, std::string_view value, std::string_view why) {
    std::string text(name);
    text.append(": \"");
    platform::http::AppendPrintable(text, value);
    text.append("\" ").append(why);
    return text;
}

// A whole decimal number of milliseconds, 0 included.
std::optional<std::chrono::milliseconds> milliseconds(std::string_view text) {
    unsigned long long count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() ||
        count > static_cast<unsigned long long>(std::chrono::milliseconds::max().count())) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(count);
}

// A whole decimal number from 1 to `most`.
std::optional<unsigned long long> positive(std::string_view text, unsigned long long most) {
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > most) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::span<const Variable> Variables() noexcept { return VARIABLES; }

std::optional<Settings> Read(std::string& error) {
    Settings settings;

    const std::string_view mode = environment(platform::http::MODE_VARIABLE);
    if (const auto parsed = platform::http::ParseMode(mode)) {
        settings.Mode = *parsed;
    } else {
        error = refusal(platform::http::MODE_VARIABLE, mode, "is not debug, release or test");
        return std::nullopt;
    }

    const std::string_view interval = environment("CARDBOT_SCRYFALL_INTERVAL_MS");
    if (!interval.empty()) {
        const auto parsed = milliseconds(interval);
        if (!parsed) {
            error = refusal("CARDBOT_SCRYFALL_INTERVAL_MS", interval,
                            "is not a whole number of milliseconds");
            return std::nullopt;
        }
        settings.ScryfallInterval = *parsed;
    }

    // A billion a second is an interval of one nanosecond, the steady clock's tick.
    const std::string_view rate = environment("CARDBOT_VK_RATE");
    if (!rate.empty()) {
        const auto parsed = positive(rate, 1'000'000'000);
        if (!parsed) {
            error = refusal("CARDBOT_VK_RATE", rate,
                            "is not a whole number of messages a second from 1 to 1000000000");
            return std::nullopt;
        }
        settings.VkRate = static_cast<unsigned>(*parsed);
    }

    const std::string_view pending = environment("CARDBOT_MAX_PENDING");
    if (!pending.empty()) {
        const auto parsed = positive(pending, std::numeric_limits<std::size_t>::max());
        if (!parsed) {
            error = refusal("CARDBOT_MAX_PENDING", pending, "is not a positive whole number");
            return std::nullopt;
        }
        settings.MaxPending = static_cast<std::size_t>(*parsed);
    }

    std::string_view url = environment("REDIS_URL");
    if (url.empty()) url = REDIS_URL;
    std::string why;
    auto redis = platform::redis::ParseUrl(url, why, std::move(settings.Redis));
    if (!redis) {
        error = refusal("REDIS_URL", platform::redis::RedactUrl(url), why);
        return std::nullopt;
    }
    settings.Redis = std::move(*redis);
    return settings;
}

}  // namespace config
