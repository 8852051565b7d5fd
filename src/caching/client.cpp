#include "caching/client.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/metrics/registry.hpp"
#include "platform/redis/commands.hpp"

namespace caching {
namespace {

// The Redis options, set by Configure and read by Init.
std::mutex optionsMutex;
platform::redis::Options configured;

// `client` is published once, under `creationMutex`, with release order, after Init: callers
// that find it set take no lock and see both fields set. Never replaced.
std::mutex creationMutex;
std::unique_ptr<CacheClient> owner;
std::atomic<const CacheClient*> client{nullptr};

constexpr const char* LOOKUPS = "cardbot_cache_lookups_total";
constexpr const char* LOOKUPS_HELP = "Cache lookups in Redis, by cache and whether they hit.";
// Indexed by Cache, then by hit; made at start so that all four are on the page from the first.
const platform::metrics::Counter lookups[2][2] = {
    {platform::metrics::Counter(LOOKUPS, LOOKUPS_HELP, {{"cache", "prices"}, {"result", "miss"}}),
     platform::metrics::Counter(LOOKUPS, LOOKUPS_HELP, {{"cache", "prices"}, {"result", "hit"}})},
    {platform::metrics::Counter(LOOKUPS, LOOKUPS_HELP, {{"cache", "names"}, {"result", "miss"}}),
     platform::metrics::Counter(LOOKUPS, LOOKUPS_HELP, {{"cache", "names"}, {"result", "hit"}})},
};

}  // namespace

void CacheClient::Init() {
    platform::redis::Options options;
    {
        std::lock_guard lock(optionsMutex);
        options = configured;
    }
    *this = MakeClient(std::move(options));
}

CacheClient MakeClient(platform::redis::Options options) {
    return {std::make_shared<platform::redis::Client>(std::move(options)), std::chrono::hours(24)};
}

boost::asio::awaitable<void> CacheClient::Set(std::string key, std::string value) const {
    return Set(std::move(key), std::move(value),
               std::chrono::duration_cast<std::chrono::seconds>(Expiration));
}

boost::asio::awaitable<void> CacheClient::Set(std::string key, std::string value,
                                              std::chrono::seconds ttl) const {
    const std::string seconds = std::to_string(ttl.count());
    // Built before the co_await: g++ 12 miscompiles a braced list inside the awaited expression.
    const std::array<std::string_view, 5> args{"set", key, value, "ex", seconds};
    co_await storage->Execute(args);
}

boost::asio::awaitable<platform::Result<std::optional<std::string>>> CacheClient::Get(
    std::string key) const {
    return platform::redis::Get(*storage, std::move(key));  // no frame of its own
}

void Configure(platform::redis::Options options) {
    std::lock_guard lock(optionsMutex);
    configured = std::move(options);
}

void Configure(std::string host, std::uint16_t port) {
    platform::redis::Options options;
    options.Host = std::move(host);
    options.Port = port;
    Configure(std::move(options));
}

const CacheClient& GetClient() {
    if (const CacheClient* existing = client.load(std::memory_order_acquire)) return *existing;
    std::lock_guard lock(creationMutex);
    if (const CacheClient* existing = client.load(std::memory_order_relaxed)) return *existing;
    owner = std::make_unique<CacheClient>();
    owner->Init();
    client.store(owner.get(), std::memory_order_release);
    return *owner;
}

void CountLookup(Cache cache, bool hit) noexcept {
    lookups[cache == Cache::Names ? 1 : 0][hit ? 1 : 0].Add();
}

}  // namespace caching
