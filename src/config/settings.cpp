#include "config/settings.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "platform/http_server/output.hpp"

namespace config {
namespace {

constexpr Variable VARIABLES[] = {
    {platform::http::MODE_VARIABLE,
     "debug (the default) writes start-up messages and notes on standard error; release and test "
     "do not"},
    {"CARDBOT_SCRYFALL_INTERVAL_MS",
     "the least time between two requests to Scryfall, in milliseconds (default 100)"},
    {"CARDBOT_LISTEN",
     "[host]:port of the callback listener: \":80\" (the default) is every local address; a "
     "numeric address binds that one, e.g. 127.0.0.1:8080 or [::1]:8080"},
    {"CARDBOT_ADMIN_LISTEN",
     "[host]:port of the admin listener (GET /metrics, /healthz, /readyz), 127.0.0.1:9180 by "
     "default, never the callback port; \"off\" disables it"},
};

constexpr std::string_view LISTEN_FORM =
    "is not [host]:port (a numeric IPv4 address, an IPv6 address in brackets, or nothing for every "
    "address, then a port from 1 to 65535)";

std::string_view environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// "<NAME>: "<value>" <why>", the value shown with its non-printable bytes escaped.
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

// "[host]:port": a port from 1 to 65535 after the last ":", before it nothing (every address), a
// numeric IPv4 address, or an IPv6 address in brackets. Names are not resolved: an address that
// depends on DNS at start would bind differently from one start to the next.
std::optional<platform::http::ListenAddress> listenAddress(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        port == 0 || port > 65535) {
        return std::nullopt;
    }
    platform::http::ListenAddress address{"", static_cast<std::uint16_t>(port)};
    boost::system::error_code bad;
    if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
        address.Host = host.substr(1, host.size() - 2);
        boost::asio::ip::make_address_v6(address.Host, bad);
    } else if (!host.empty()) {
        address.Host = host;
        boost::asio::ip::make_address_v4(address.Host, bad);
    }
    if (bad) return std::nullopt;
    return address;
}

// Whether a listener on `a` would take connections meant for `b` (or fail to bind beside it).
bool overlap(const platform::http::ListenAddress& a, const platform::http::ListenAddress& b) {
    const auto everywhere = [](const std::string& host) {
        return host.empty() || host == "0.0.0.0" || host == "::";
    };
    return a.Port == b.Port && (a.Host == b.Host || everywhere(a.Host) || everywhere(b.Host));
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

    const std::string_view listen = environment("CARDBOT_LISTEN");
    if (!listen.empty()) {
        const auto parsed = listenAddress(listen);
        if (!parsed) {
            error = refusal("CARDBOT_LISTEN", listen, LISTEN_FORM);
            return std::nullopt;
        }
        settings.Listen = *parsed;
    }

    const std::string_view admin = environment("CARDBOT_ADMIN_LISTEN");
    if (admin == "off") {
        settings.AdminListen.reset();
    } else if (!admin.empty()) {
        const auto parsed = listenAddress(admin);
        if (!parsed) {
            error = refusal("CARDBOT_ADMIN_LISTEN", admin, std::string(LISTEN_FORM) + ", nor off");
            return std::nullopt;
        }
        settings.AdminListen = *parsed;
    }
    if (settings.AdminListen && overlap(*settings.AdminListen, settings.Listen)) {
        error = refusal("CARDBOT_ADMIN_LISTEN", settings.AdminListen->Text(),
                        "is on the callback port (" + settings.Listen.Text() +
                            "): the admin listener is never on the public port");
        return std::nullopt;
    }
    return settings;
}

}  // namespace config
