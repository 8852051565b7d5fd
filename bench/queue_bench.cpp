// The durable intake's costs against a redis-server of its own on loopback: one enqueue (the
// XADD an accepted event waits for before its "ok") beside the SET NX that the redelivery memory
// already sends for it, enqueues from many coroutines at once, and the whole way of an entry
// (enqueued, read, handed to a handler that settles it, acknowledged) through one consumer.
// Figures only; nothing is asserted.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"
#include "vk/queue/queue.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Redis {
    testsupport::RedisServer Server;
    platform::redis::Options Options;
    std::shared_ptr<const platform::redis::Client> Client;

    Redis() {
        Options.Host = "127.0.0.1";
        Options.Port = Server.Port();
        Client = std::make_shared<const platform::redis::Client>(Options);
    }
};

Redis& redis() {
    static Redis instance;
    return instance;
}

// Where the queue's notes go: nowhere, so that a benchmark's figures are all it prints.
platform::notes::Sink& quietNotes() {
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    static platform::notes::Sink sink({.Fd = devNull});
    return sink;
}

vk::queue::Options options(std::int64_t group) {
    vk::queue::Options o;
    o.GroupId = group;
    o.Consumer = "bench";
    o.Block = 100ms;
    o.Notes = &quietNotes();
    return o;
}

// A card name, as most messages are.
vk::queue::QueuedMessage message(std::int64_t n) {
    return {2'000'000'000 + n, "lightning bolt", n, "0123456789abcdef"};
}

asio::awaitable<int> enqueueMany(const vk::queue::Queue& queue, int count, std::int64_t first) {
    int queued = 0;
    for (int i = 0; i < count; ++i) {
        const auto result = co_await queue.Enqueue(message(first + i));
        queued += result == vk::queue::Enqueued::Queued ? 1 : 0;
    }
    co_return queued;
}

asio::awaitable<int> setNx(std::shared_ptr<const platform::redis::Client> client, std::int64_t n) {
    const std::string key = "cardbot:event:1:" + std::to_string(n);
    const std::array<std::string_view, 6> args{"set", key, "1", "nx", "ex", "86400"};
    co_return (co_await client->Execute(args)).has_value() ? 1 : 0;
}

std::int64_t nextId() {
    static std::int64_t id = 0;
    return ++id;
}

// One coroutine, one connection: what an accepted event waits for before its answer.
void BM_EnqueueOneAtATime(benchmark::State& state) {
    auto& r = redis();
    asio::io_context context;
    vk::queue::Queue queue(r.Client, r.Options, options(1));
    testsupport::RunTask(context, enqueueMany(queue, 1, nextId()));  // connects, makes the group
    for (auto _ : state) {
        benchmark::DoNotOptimize(testsupport::RunTask(context, enqueueMany(queue, 1, nextId())));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueOneAtATime)->UseRealTime();

// The redelivery memory's command for the same event, for comparison.
void BM_SetNxOneAtATime(benchmark::State& state) {
    auto& r = redis();
    asio::io_context context;
    testsupport::RunTask(context, setNx(r.Client, nextId()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(testsupport::RunTask(context, setNx(r.Client, nextId())));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetNxOneAtATime)->UseRealTime();

// Many events accepted at once on one loop, sharing its sub-pool of 10 connections.
void BM_EnqueueConcurrent(benchmark::State& state) {
    auto& r = redis();
    asio::io_context context;
    vk::queue::Queue queue(r.Client, r.Options, options(2));
    const auto tasks = static_cast<int>(state.range(0));
    constexpr int PER_TASK = 20;
    for (auto _ : state) {
        std::vector<asio::awaitable<int>> batch;
        for (int i = 0; i < tasks; ++i) {
            batch.push_back(enqueueMany(queue, PER_TASK, nextId() * 1'000));
        }
        benchmark::DoNotOptimize(testsupport::RunTasks(context, std::move(batch)));
    }
    state.SetItemsProcessed(state.iterations() * tasks * PER_TASK);
}
BENCHMARK(BM_EnqueueConcurrent)->Arg(10)->Arg(50)->UseRealTime();

asio::awaitable<vk::queue::Fate> settle(std::shared_ptr<std::atomic<std::int64_t>> handled,
                                        vk::queue::Delivery) {
    handled->fetch_add(1, std::memory_order_relaxed);
    co_return vk::queue::Fate::Done;
}

// Entries through one consumer: a batch enqueued, then read, handled and acknowledged, at
// the default bound of 64 in work. Reported per entry.
void BM_EnqueueAndConsume(benchmark::State& state) {
    auto& r = redis();
    asio::io_context context;
    vk::queue::Queue queue(r.Client, r.Options, options(3));
    const auto handled = std::make_shared<std::atomic<std::int64_t>>(0);
    queue.Start(context.get_executor(),
                [handled](vk::queue::Delivery d) { return settle(handled, std::move(d)); });
    const auto batch = static_cast<int>(state.range(0));
    std::int64_t want = 0;
    for (auto _ : state) {
        testsupport::RunTask(context, enqueueMany(queue, batch, nextId() * 1'000'000));
        want += batch;
        while (handled->load() < want || queue.Snapshot().InWork > 0) context.run_one_for(1s);
    }
    queue.Stop();
    testsupport::RunTask(context, queue.Drain());
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EnqueueAndConsume)->Arg(1'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
