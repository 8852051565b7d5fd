// The cost of a cache hit on our side: encoding and decoding a price list, and a GET through
// the pool against a real redis-server on loopback (compare the anchor of redis-benchmark: one
// GET on an idle connection is a round trip of about 39 us; 50 clients about 55k GET/s).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "caching/prices_codec.hpp"
#include "platform/redis/client.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using cardsinfo::CardPrice;

// A reply's worth of offers as the scraper fills them: untrimmed names, relative links.
std::vector<CardPrice> offers(std::size_t n) {
    std::vector<CardPrice> list;
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back({"\n\t\t\tLightning Bolt\n\t\t", 1.49 + static_cast<double>(i),
                        "/catalog/magic_the_gathering/product/" + std::to_string(100000 + i),
                        i % 2 ? "Magic 2011 (Foil) & Promos" : "Duel Decks: Elves vs. Goblins"});
    }
    return list;
}

void BM_EncodePrices(benchmark::State& state) {
    const std::optional<std::vector<CardPrice>> list =
        offers(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = caching::EncodePrices(list);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodePrices)->Arg(8)->Arg(64);

void BM_DecodePrices(benchmark::State& state) {
    const std::string text =
        caching::EncodePrices(offers(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto list = caching::DecodePrices(text);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodePrices)->Arg(8)->Arg(64);

struct Redis {
    testsupport::RedisServer Server;
    std::shared_ptr<const platform::redis::Client> Client;
    std::string Value;

    Redis() {
        platform::redis::Options options;
        options.Host = "127.0.0.1";
        options.Port = Server.Port();
        Client = std::make_shared<const platform::redis::Client>(options);
        Value = caching::EncodePrices(offers(4));  // about 600 bytes, the anchor's value size
        testsupport::RedisCli(Server.Port()).Run({"SET", "Lightning Bolt", Value});
    }
};

Redis& redis() {
    static Redis instance;
    return instance;
}

asio::awaitable<std::size_t> getHits(std::shared_ptr<const platform::redis::Client> client,
                                     int count) {
    std::size_t bytes = 0;
    const std::array<std::string_view, 2> args{"get", "Lightning Bolt"};
    for (int i = 0; i < count; ++i) {
        auto reply = co_await client->Execute(args);
        if (reply) bytes += reply->Text.size();
    }
    co_return bytes;
}

// One coroutine, one connection: the latency of a lone hit.
void BM_RedisGetOneAtATime(benchmark::State& state) {
    auto& r = redis();
    asio::io_context context;
    testsupport::RunTask(context, getHits(r.Client, 1));  // connects
    for (auto _ : state) {
        benchmark::DoNotOptimize(testsupport::RunTask(context, getHits(r.Client, 1)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisGetOneAtATime)->UseRealTime();

// Many coroutines on one io_context sharing its sub-pool of 10 connections.
void BM_RedisGetConcurrent(benchmark::State& state) {
    auto& r = redis();
    asio::io_context context;
    const auto tasks = static_cast<int>(state.range(0));
    constexpr int PER_TASK = 50;
    for (auto _ : state) {
        std::vector<asio::awaitable<std::size_t>> batch;
        for (int i = 0; i < tasks; ++i) batch.push_back(getHits(r.Client, PER_TASK));
        benchmark::DoNotOptimize(testsupport::RunTasks(context, std::move(batch)));
    }
    state.SetItemsProcessed(state.iterations() * tasks * PER_TASK);
}
BENCHMARK(BM_RedisGetConcurrent)->Arg(10)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
