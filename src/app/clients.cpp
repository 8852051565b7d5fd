#include "app/clients.hpp"

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <latch>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "cardsinfo/names.hpp"
#include "cardsinfo/scgprices.hpp"
#include "platform/limits/figures.hpp"
#include "platform/limits/redis_slots.hpp"
#include "vk/message.hpp"
#include "vk/secrets.hpp"

namespace app {

namespace {

// Names the pool's threads for benchmarks and tools (top -H, perf): each of `threads` jobs names
// the thread it runs on and waits for the others, so that every thread takes one. The jobs share
// the latch: the last may still be leaving its wait when the others are done. The caller waits
// until every job has begun: a pool destroyed before that (a bot that cannot bind its port, going
// at once) stops its idle threads, and a job already waiting at the latch for a job that no thread
// runs any more held the pool's join, and the process, for ever.
void nameParserThreads(boost::asio::thread_pool& pool, std::size_t threads) {
    const auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) {
        boost::asio::post(pool, [named] {
            ::pthread_setname_np(::pthread_self(), "page-parse");
            named->arrive_and_wait();
        });
    }
    named->wait();
}

platform::http::ClientOptions httpOptions(const Overrides& overrides) {
    platform::http::ClientOptions options;
    if (overrides.RequestTimeout) options.RequestTimeout = *overrides.RequestTimeout;
    return options;
}

// The keeper of the local card index, or null when it is off.
std::unique_ptr<cardsinfo::index::IndexKeeper> cardIndexOf(const config::Settings& settings,
                                                           const Overrides& overrides,
                                                           const cardsinfo::Scryfall& scryfall,
                                                           platform::notes::Sink& notes) {
    if (!settings.CardIndex) return nullptr;
    cardsinfo::index::KeeperOptions options;
    options.Folder = settings.DataDir;
    options.Languages = settings.CardLanguages;
    options.Refresh = settings.CardIndexRefresh;
    options.Notes = &notes;
    options.Verbose = settings.Mode == platform::http::Mode::Debug;
    if (overrides.CardIndexRetry) {
        options.LockRetry = *overrides.CardIndexRetry;
        options.FailureRetry = *overrides.CardIndexRetry;
    }
    vk::RegisterIndexLookups();
    return std::make_unique<cardsinfo::index::IndexKeeper>(scryfall, std::move(options));
}

std::vector<platform::limits::LimitRule> scryfallRules(const config::Settings& settings,
                                                       const Overrides& overrides) {
    if (overrides.Unpaced) {
        return cardsinfo::ScryfallLimits(std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(0));
    }
    return cardsinfo::ScryfallLimits(settings.ScryfallInterval, settings.ScryfallSearchInterval);
}

// messages.send at most VkRate a second, spread evenly, for the whole process (or, shared, for
// every instance), and at most VkRate in any second where VK receives them: VK counts its calls
// that way, and refuses those beyond with error 6.
std::vector<platform::limits::LimitRule> vkRules(const config::Settings& settings,
                                                 const Overrides& overrides) {
    if (overrides.Unpaced) return {{std::string(vk::SEND_LIMIT), std::chrono::nanoseconds(0)}};
    return {{std::string(vk::SEND_LIMIT), std::chrono::nanoseconds(1'000'000'000 / settings.VkRate),
             std::chrono::seconds(1)}};
}

}  // namespace

Clients::Clients(const config::Settings& settings, const Endpoints& endpoints,
                 const Overrides& overrides)
    : ownNotes_(overrides.Notes != nullptr ? nullptr : std::make_unique<platform::notes::Sink>()),
      notes_(overrides.Notes != nullptr ? *overrides.Notes : *ownNotes_),
      random_(static_cast<std::uint64_t>(platform::WallClockNanoseconds())),
      cache_(caching::MakeClient(settings.Redis)),
      // CARDBOT_SHARED_PACING: the turns of every instance on the cache's Redis, else this
      // process's own.
      slots_(platform::limits::MakeSlots(settings.SharedPacing ? cache_.storage : nullptr,
                                         {.Notes = &notes_, .Time = overrides.Clock})),
      parser_(overrides.ParserThreads),
      http_(httpOptions(overrides)),
      scryfallLimits_(scryfallRules(settings, overrides), slots_),
      vkLimits_(vkRules(settings, overrides), slots_),
      repeats_(cache_.storage.get()),
      cardIndex_(
          cardIndexOf(settings, overrides, {http_, scryfallLimits_, endpoints.Scryfall}, notes_)),
      services_([&] {
          vk::Outbox outbox(http_, random_, endpoints.VkApi, vkLimits_);
          if (overrides.ResendBase) outbox.ResendBase = *overrides.ResendBase;
          if (overrides.TooManyHold) outbox.TooManyHold = *overrides.TooManyHold;
          if (overrides.TooManyWithin) outbox.TooManyWithin = *overrides.TooManyWithin;
          outbox.Notes = &notes_;
          // A store page without result rows is noted in every mode (at most once an hour): it
          // means the store changed, and every card gets 0 offers until an operator acts.
          return vk::Services{
              .Scryfall = {http_, scryfallLimits_, endpoints.Scryfall},
              .Store = {http_, endpoints.Store, parser_.get_executor(), &notes_},
              .Vk = std::move(outbox),
              .Cache = cache_,
              .Prices = settings.Prices,
              .NameCacheTtl = settings.NameCacheTtl,
              .GroupId = overrides.Callback ? overrides.Callback->GroupId : vk::GROUPID,
              .CardIndex = cardIndex_ ? &cardIndex_->Current() : nullptr,
          };
      }()) {
    nameParserThreads(parser_, overrides.ParserThreads);
}

Clients::~Clients() = default;

vk::Services Clients::ServicesFor(const Endpoints& endpoints) const {
    vk::Services services = services_;
    services.Scryfall.Api = endpoints.Scryfall;
    services.Store.Base = endpoints.Store;
    services.Vk.Api = endpoints.VkApi;
    return services;
}

void Clients::Start() {
    if (cardIndex_) cardIndex_->Start();
}

void Clients::Close() {
    http_.Close();
    parser_.join();  // the parses queued and under way run to their end
}

void Clients::ExposeFigures(platform::metrics::Scope& scope) const {
    platform::limits::ExposeFigures(scryfallLimits_, scope);
    platform::limits::ExposeFigures(vkLimits_, scope);
    if (cardIndex_) cardIndex_->ExposeFigures(scope);
}

}  // namespace app
