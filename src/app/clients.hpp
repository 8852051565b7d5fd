#pragma once

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "app/overrides.hpp"
#include "caching/client.hpp"
#include "cardsinfo/index/keeper.hpp"
#include "config/settings.hpp"
#include "endpoints.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/limiter.hpp"
#include "platform/limits/slots.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/notes/sink.hpp"
#include "platform/random.hpp"
#include "vk/handlers.hpp"
#include "vk/redelivery.hpp"

namespace app {

// What the search dialogue reaches the outside through, built once from the settings: the one
// HTTP client, the cache's Redis client, where the turns of the limits come from (this process,
// or every instance on that Redis), Scryfall's limiter and VK's (apart, so that a queue at one
// service never delays the other), the threads that parse store pages, the memory of accepted
// events, and the vk::Services made of them. The Bot builds one; tests of the dialogue build one
// of their own, without a server. Nothing is opened before the first request.
//
// With CARDBOT_CARD_INDEX=on it also keeps the local card index: built on a thread of its own
// from Scryfall's bulk files (fetched through the same client and limiter), swapped in whole, and
// handed to the services beside the Scryfall client.
//
// Every member lives until the Clients is destroyed, which must come after the loops that run
// the searches (the Bot's server) have stopped.
class Clients {
public:
    Clients(const config::Settings& settings, const Endpoints& endpoints,
            const Overrides& overrides = {});
    ~Clients();
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    // The services against the endpoints it was built with.
    const vk::Services& Services() const noexcept { return services_; }
    // The same clients, limits and settings against other endpoints (a test's faulty peer): a
    // value of its own, which the caller may change further.
    vk::Services ServicesFor(const Endpoints& endpoints) const;

    // The accepted events of the last day: in Redis, and this process's memory.
    vk::Redelivery& Repeats() noexcept { return repeats_; }
    const caching::CacheClient& Cache() const noexcept { return cache_; }
    // The process's one HTTP client, for the intake that asks VK for events itself.
    platform::http::Client& Http() noexcept { return http_; }
    // The limits on Scryfall's requests and on VK's sends, for tests that count their turns.
    const platform::limits::Limiter& ScryfallLimits() const noexcept { return scryfallLimits_; }
    const platform::limits::Limiter& VkLimits() const noexcept { return vkLimits_; }

    // Starts what works in the background: the card index's keeper, which loads the folder's
    // index and fetches Scryfall's files when they changed. Once.
    void Start();
    // The card index's keeper; null when CARDBOT_CARD_INDEX is off.
    cardsinfo::index::IndexKeeper* CardIndex() noexcept { return cardIndex_.get(); }

    // Puts the limits' turns, waits and queues, and the card index's figures, on the metrics
    // page for as long as `scope` lives, which must end first.
    void ExposeFigures(platform::metrics::Scope& scope) const;

    // Where every note of the bot goes: Overrides::Notes, or the bot's own sink on standard error.
    platform::notes::Sink& Notes() const noexcept { return notes_; }

private:
    // Null when Overrides::Notes names the sink; first, so that it outlives what writes to it.
    const std::unique_ptr<platform::notes::Sink> ownNotes_;
    platform::notes::Sink& notes_;
    platform::Random random_;
    const caching::CacheClient cache_;
    const std::shared_ptr<platform::limits::SlotSource> slots_;
    // Destroyed after the client below: a parse that is still running when the clients go is
    // waited for here.
    boost::asio::thread_pool parser_;
    platform::http::Client http_;
    platform::limits::Limiter scryfallLimits_;
    platform::limits::Limiter vkLimits_;
    vk::Redelivery repeats_;
    // After the client and the limiter it downloads through, so that it stops before them.
    std::unique_ptr<cardsinfo::index::IndexKeeper> cardIndex_;
    const vk::Services services_;
};

}  // namespace app
