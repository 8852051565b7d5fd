#include "vk/queue/queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/awaitable.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/redis/client.hpp"
#include "support/captured_notes.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vk::queue::Delivery;
using vk::queue::Enqueued;
using vk::queue::Fate;
using vk::queue::QueuedMessage;

constexpr std::int64_t COMMUNITY = 7001;
const std::string KEY = vk::queue::StreamKey(COMMUNITY);

// Quick enough for a test: claims after half a second, reads that block a tenth of one.
vk::queue::Options quick(std::string consumer) {
    vk::queue::Options options;
    options.GroupId = COMMUNITY;
    options.Consumer = std::move(consumer);
    options.Block = 100ms;
    options.ClaimIdle = 500ms;
    options.MinBackoff = 10ms;
    options.MaxBackoff = 100ms;
    // Far beyond a loopback answer, so that a loaded machine does not fall back by chance.
    options.EnqueueWithin = 5s;
    options.Notes = &testsupport::DiscardedNotes();
    return options;
}

platform::redis::Options serverAt(std::uint16_t port) {
    platform::redis::Options options;
    options.Host = "127.0.0.1";
    options.Port = port;
    // Below the claim time, as the production back-offs are below theirs: an instance back
    // from an outage vouches for its entries before another may claim them.
    options.MinBackoff = 10ms;
    options.MaxBackoff = 50ms;
    return options;
}

// One instance of the bot as far as the queue goes: its own pool, its own queue.
struct Instance {
    Instance(std::uint16_t port, vk::queue::Options options)
        : Server(serverAt(port)),
          Commands(std::make_shared<const platform::redis::Client>(Server)),
          Queue(Commands, Server, std::move(options)) {}

    platform::redis::Options Server;
    std::shared_ptr<const platform::redis::Client> Commands;
    vk::queue::Queue Queue;
};

}  // namespace

namespace vk::queue {
void PrintTo(Enqueued e, std::ostream* os) {
    *os << (e == Enqueued::Queued        ? "Queued"
            : e == Enqueued::Full        ? "Full"
            : e == Enqueued::Unavailable ? "Unavailable"
                                         : "Repeat");
}
}  // namespace vk::queue

namespace {

QueuedMessage message(int n) {
    return {2'000'000'000 + n, "card " + std::to_string(n), 1'000 + n, "e" + std::to_string(n)};
}

// What the handlers saw, from any thread.
struct Seen {
    std::string Who;
    Delivery What;
};

class Book {
public:
    void add(std::string who, Delivery delivery) {
        std::lock_guard lock(mutex_);
        seen_.push_back({std::move(who), std::move(delivery)});
        changed_.notify_all();
    }
    std::vector<Seen> all() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    std::size_t by(const std::string& who) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& s : seen_) n += s.Who == who ? 1u : 0u;
        return n;
    }
    // For handlers on threads of their own: true once `n` have been seen, within `limit`.
    bool waitFor(std::size_t n, std::chrono::seconds limit = 30s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    }
    // How often each random_id was handed out.
    std::map<std::int64_t, int> counts() const {
        std::lock_guard lock(mutex_);
        std::map<std::int64_t, int> out;
        for (const auto& s : seen_) ++out[s.What.Message.RandomId];
        return out;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// Holds the handlers that wait at it until it opens; opened from any thread.
class Gate {
public:
    explicit Gate(asio::any_io_executor executor)
        : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
    void open() {
        asio::post(timer_.get_executor(), [this] {
            open_ = true;
            timer_.cancel();
        });
    }
    asio::awaitable<void> pass() {
        while (!open_) co_await timer_.async_wait(platform::AS_TUPLE);
    }

private:
    asio::steady_timer timer_;
    bool open_ = false;
};

asio::awaitable<Fate> settle(std::shared_ptr<Book> book, std::string who, Delivery delivery) {
    book->add(std::move(who), std::move(delivery));
    co_return Fate::Done;
}

// Records the entry, then holds it at the gate (null: for ever) and gives `fate`.
asio::awaitable<Fate> holdAt(std::shared_ptr<Book> book, std::string who,
                             std::shared_ptr<Gate> gate, Fate fate, Delivery delivery) {
    book->add(std::move(who), std::move(delivery));
    if (gate) {
        co_await gate->pass();
    } else {
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 std::chrono::steady_clock::time_point::max());
        co_await never.async_wait(platform::AS_TUPLE);
    }
    co_return fate;
}

vk::queue::Handler settling(std::shared_ptr<Book> book, std::string who) {
    return [book, who](Delivery d) { return settle(book, who, std::move(d)); };
}

vk::queue::Handler holding(std::shared_ptr<Book> book, std::string who, std::shared_ptr<Gate> gate,
                           Fate fate = Fate::Done) {
    return
        [book, who, gate, fate](Delivery d) { return holdAt(book, who, gate, fate, std::move(d)); };
}

// Runs `context` until `done()` holds; a test failure after `limit`.
template <class Done>
void runUntil(asio::io_context& context, Done done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    context.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the condition did not come true in time");
        }
        if (context.run_one_until(deadline) == 0) context.restart();
    }
}

Enqueued enqueue(asio::io_context& context, const vk::queue::Queue& queue, QueuedMessage m) {
    return testsupport::RunTask(context, queue.Enqueue(std::move(m)));
}

// The stream as the test thread sees it, through a blocking client of its own.
class Stream {
public:
    explicit Stream(std::uint16_t port) : port_(port) {}

    long long length() { return cli().Run({"XLEN", KEY}).Integer; }
    long long pending() {
        return eval("return redis.call('XPENDING', KEYS[1], ARGV[1])[1]", {}).Integer;
    }
    long long pendingFor(const std::string& consumer) {
        return eval("return #redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 10000, ARGV[2])",
                    {consumer})
            .Integer;
    }
    // The idle time in ms of the pending entry `id`; -1 when it is not pending.
    long long idleOf(const std::string& id) {
        return eval(
                   "local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[2], ARGV[2], 1) "
                   "if #p == 0 then return -1 end return p[1][3]",
                   {id})
            .Integer;
    }
    // The consumers of the group, joined by ",".
    std::string consumers() {
        return eval(
                   "local t = {} for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', KEYS[1], "
                   "ARGV[1])) do t[#t + 1] = c[2] end return table.concat(t, ',')",
                   {})
            .Text;
    }
    // Reads up to `count` new entries as `consumer`, as an instance would that then died: the
    // ids, joined by ",".
    std::string readAs(const std::string& consumer, int count) {
        return eval(
                   "local r = redis.call('XREADGROUP', 'GROUP', ARGV[1], ARGV[2], 'COUNT', "
                   "ARGV[3], 'STREAMS', KEYS[1], '>') local t = {} if r then for _, e in "
                   "ipairs(r[1][2]) do t[#t + 1] = e[1] end end return table.concat(t, ',')",
                   {consumer, std::to_string(count)})
            .Text;
    }
    testsupport::CliReply run(const std::vector<std::string>& args) { return cli().Run(args); }

private:
    testsupport::CliReply eval(const std::string& script, std::vector<std::string> args) {
        std::vector<std::string> command{"EVAL", script, "1", KEY, std::string(vk::queue::GROUP)};
        command.insert(command.end(), args.begin(), args.end());
        return cli().Run(command);
    }
    // Anew after a restart of the server.
    testsupport::RedisCli& cli() {
        try {
            if (cli_) cli_->Run({"PING"});
        } catch (const std::exception&) {
            cli_.reset();
        }
        if (!cli_) cli_.emplace(port_);
        return *cli_;
    }

    std::uint16_t port_;
    std::optional<testsupport::RedisCli> cli_;
};

// Notes written to a file of their own, to be read back.
vk::queue::Figures figures(const Instance& instance) { return instance.Queue.Snapshot(); }

// A redis-server of the test's own, the stream as the test thread sees it, and a file for the
// notes of the instances the test makes.
class QueueTest : public testing::Test {
protected:
    explicit QueueTest(std::vector<std::string> serverArgs = {})
        : redis_(std::move(serverArgs)), stream_(redis_.Port()) {}

    vk::queue::Options optionsFor(std::string consumer) const {
        auto options = quick(std::move(consumer));
        options.Notes = &notes_.Sink();
        return options;
    }

    testsupport::RedisServer redis_;
    Stream stream_;
    mutable testsupport::CapturedNotes notes_;  // outlives the instances that write to it
    asio::io_context context_;
};

// Redis keeps what it holds across a restart, as a production one would.
class QueueOnAofTest : public QueueTest {
protected:
    QueueOnAofTest() : QueueTest({"--appendonly", "yes", "--appendfsync", "always"}) {}
};

// Small nodes: an approximate MAXLEN trims whole nodes.
class QueueOnSmallNodesTest : public QueueTest {
protected:
    QueueOnSmallNodesTest() : QueueTest({"--stream-node-max-entries", "4"}) {}
};

TEST_F(QueueTest, EntriesReachTheHandlerInOrderByteForByteAndAreAcknowledged) {
    Instance one(redis_.Port(), optionsFor("one"));
    const auto before = figures(one);

    // Enqueued before any reader: the first XADD finds no stream and makes the group first.
    std::vector<QueuedMessage> sent;
    for (const std::string& text :
         {std::string("lightning bolt"), std::string("\xD0\x91\xD0\xBE\xD0\xBB\xD1\x82"),
          std::string("a\0b", 3), std::string("\xFF\xFE"), std::string(), std::string(4096, 'x')}) {
        sent.push_back(message(static_cast<int>(sent.size())));
        sent.back().Text = text;
        EXPECT_EQ(enqueue(context_, one.Queue, sent.back()), Enqueued::Queued);
    }
    const auto book = std::make_shared<Book>();
    one.Queue.Start(context_.get_executor(), settling(book, "one"));
    runUntil(context_, [&] { return book->size() == sent.size() && figures(one).InWork == 0; });

    const auto seen = book->all();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(seen[i].What.Message, sent[i]) << i;
        EXPECT_EQ(seen[i].What.Deliveries, 1);
        EXPECT_FALSE(seen[i].What.Claimed);
    }
    EXPECT_EQ(stream_.pending(), 0);
    EXPECT_EQ(stream_.length(), 6) << "acknowledged entries stay, up to the length bound";

    // The figures on the metrics page, once the upkeep has looked.
    runUntil(context_, [&] { return figures(one).Length == 6 && figures(one).Pending == 0; });
    const auto after = figures(one);
    EXPECT_EQ(after.Queued - before.Queued, 6u);
    EXPECT_EQ(after.Handled - before.Handled, 6u);
    const auto page = platform::metrics::Scrape();
    for (const char* line :
         {"cardbot_queue_length 6\n", "cardbot_queue_pending 0\n", "cardbot_queue_waiting 0\n",
          "cardbot_queue_in_work 0\n", "cardbot_queue_enqueued_total{result=\"queued\"} 6\n",
          "cardbot_queue_claimed_total 0\n"}) {
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
}

// Two instances, each on a thread of its own. The first holds its first entry until the second
// has one, so that both take part whatever the scheduling.
TEST_F(QueueTest, TwoInstancesShareTheStreamAndNoEntryIsHandledTwice) {
    asio::io_context contextA, contextB, producer;
    auto guardA = asio::make_work_guard(contextA);
    auto guardB = asio::make_work_guard(contextB);
    auto optionsA = optionsFor("");
    auto optionsB = optionsFor("");
    optionsA.MaxInWork = optionsB.MaxInWork = 1;
    Instance a(redis_.Port(), optionsA);
    Instance b(redis_.Port(), optionsB);
    EXPECT_NE(a.Queue.Consumer(), b.Queue.Consumer());
    const std::string pid = ":" + std::to_string(::getpid()) + ":";
    EXPECT_NE(a.Queue.Consumer().find(pid), std::string::npos) << a.Queue.Consumer();

    const auto book = std::make_shared<Book>();
    const auto gate = std::make_shared<Gate>(contextA.get_executor());
    a.Queue.Start(contextA.get_executor(), holding(book, "a", gate));
    // B opens A's gate with its first entry; the rest pass at once.
    auto opening = [book, gate](Delivery d) {
        gate->open();
        return settle(book, "b", std::move(d));
    };
    b.Queue.Start(contextB.get_executor(), opening);
    std::thread threadA([&] { contextA.run(); });
    std::thread threadB([&] { contextB.run(); });

    constexpr int COUNT = 100;
    for (int i = 0; i < COUNT; ++i)
        EXPECT_EQ(enqueue(producer, a.Queue, message(i)), Enqueued::Queued);
    const bool all = book->waitFor(COUNT);
    a.Queue.Stop();
    b.Queue.Stop();
    testsupport::RunTask(producer, a.Queue.Drain());
    testsupport::RunTask(producer, b.Queue.Drain());
    guardA.reset();
    guardB.reset();
    contextA.stop();
    contextB.stop();
    threadA.join();
    threadB.join();

    ASSERT_TRUE(all) << book->size() << " of " << COUNT;
    const auto counts = book->counts();
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(COUNT));
    for (const auto& [randomId, times] : counts) EXPECT_EQ(times, 1) << randomId;
    EXPECT_GT(book->by("a"), 0u);
    EXPECT_GT(book->by("b"), 0u);
    EXPECT_EQ(stream_.pending(), 0);
}

// An instance that dies holding entries (its loop and its connections gone, as after SIGKILL)
// leaves them pending; a live one claims them after the claim time and sends each with the
// random_id stored when it was accepted.
TEST_F(QueueTest, EntriesOfADeadInstanceAreClaimedWithTheirRandomId) {
    const auto book = std::make_shared<Book>();
    {
        asio::io_context dying;
        Instance dead(redis_.Port(), optionsFor("dead"));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(enqueue(dying, dead.Queue, message(i)), Enqueued::Queued);
        dead.Queue.Start(dying.get_executor(), holding(book, "dead", nullptr));
        runUntil(dying, [&] { return book->size() == 3; });
    }
    EXPECT_EQ(stream_.pendingFor("dead"), 3);

    Instance live(redis_.Port(), optionsFor("live"));
    const auto before = figures(live);
    live.Queue.Start(context_.get_executor(), settling(book, "live"));
    runUntil(context_, [&] { return book->by("live") == 3 && stream_.pending() == 0; });

    for (const auto& seen : book->all()) {
        if (seen.Who != "live") continue;
        const int n = static_cast<int>(seen.What.Message.RandomId - 1'000);
        EXPECT_EQ(seen.What.Message, message(n)) << "the stored random_id, peer and text";
        EXPECT_TRUE(seen.What.Claimed);
        EXPECT_EQ(seen.What.Deliveries, 2) << "the dead instance's read, then the claim";
    }
    EXPECT_EQ(figures(live).Claimed - before.Claimed, 3u);
}

// An entry whose holders keep dying (a message that crashes whoever takes it) is not handed out
// for ever.
TEST_F(QueueTest, AnEntryHandedOutTooOftenIsAcknowledgedUnhandled) {
    auto options = optionsFor("live");
    Instance live(redis_.Port(), options);
    EXPECT_EQ(enqueue(context_, live.Queue, message(1)), Enqueued::Queued);
    EXPECT_EQ(enqueue(context_, live.Queue, message(2)), Enqueued::Queued);
    const std::string ids = stream_.readAs("dead", 2);
    const std::string poisoned = ids.substr(0, ids.find(','));
    // Handed out MaxDeliveries times already; the claim would be the next.
    stream_.run({"XCLAIM", KEY, "cardbot", "dead", "0", poisoned, "RETRYCOUNT",
                 std::to_string(options.MaxDeliveries)});

    const auto book = std::make_shared<Book>();
    const auto before = figures(live);
    live.Queue.Start(context_.get_executor(), settling(book, "live"));
    runUntil(context_, [&] { return book->size() == 1 && stream_.pending() == 0; });

    EXPECT_EQ(book->all()[0].What.Message, message(2));
    EXPECT_EQ(figures(live).Poisoned - before.Poisoned, 1u);
    EXPECT_NE(notes_.Text().find("entry " + poisoned + " was handed out 6 times"),
              std::string::npos)
        << notes_.Text();
}

// A reply that takes longer than the claim time (a queue at a pace, VK's resends) stays with
// the live instance that sends it. The other instance proves that it looked: it claims an entry
// that a dead instance read after the held one.
TEST_F(QueueTest, ALiveHolderKeepsWhatItWorksOnFromBeingClaimed) {
    auto options = optionsFor("holder");
    options.ClaimIdle = 2s;  // refreshed every half second: a wide margin on a loaded machine
    options.MaxInWork = 1;   // so that the next entry is left to the dead instance
    Instance holder(redis_.Port(), options);
    const auto book = std::make_shared<Book>();
    const auto gate = std::make_shared<Gate>(context_.get_executor());
    holder.Queue.Start(context_.get_executor(), holding(book, "holder", gate));
    EXPECT_EQ(enqueue(context_, holder.Queue, message(1)), Enqueued::Queued);
    runUntil(context_, [&] { return book->size() == 1; });

    EXPECT_EQ(enqueue(context_, holder.Queue, message(2)), Enqueued::Queued);
    ASSERT_FALSE(stream_.readAs("dead", 1).empty());
    options.Consumer = "claimer";
    Instance claimer(redis_.Port(), options);
    claimer.Queue.Start(context_.get_executor(), settling(book, "claimer"));
    runUntil(context_, [&] { return book->by("claimer") == 1; });

    EXPECT_EQ(book->all()[1].What.Message, message(2));
    EXPECT_EQ(stream_.pendingFor("holder"), 1);
    gate->open();
    runUntil(context_, [&] { return stream_.pending() == 0; });
    EXPECT_EQ(book->size(), 2u);
}

// Runs both contexts by turns until `done()` holds; a test failure after `limit`.
template <class Done>
void runBoth(asio::io_context& a, asio::io_context& b, Done done,
             std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    a.restart();
    b.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the condition did not come true in time");
        }
        for (auto* context : {&a, &b}) {
            if (context->run_one_for(2ms) == 0 && context->stopped()) context->restart();
        }
    }
}

// The same for `span`.
void runBothFor(asio::io_context& a, asio::io_context& b, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    runBoth(a, b, [end] { return std::chrono::steady_clock::now() >= end; });
}

// Redis stops while both instances hold entries, which they finish meanwhile: their
// acknowledgements wait for Redis. When it is back, one instance's loop is slow to come round
// (B runs alone for a while): B must not claim what A still holds, although every pending entry
// has been idle past the claim time. Nothing queued is lost, nothing is handled twice.
TEST_F(QueueOnAofTest, ARedisRestartLosesNothingAndRepeatsNothing) {
    asio::io_context contextA, contextB, producer;
    auto options = optionsFor("a");
    options.ClaimIdle = 2s;
    options.MaxInWork = 4;  // each instance holds four of the first eight
    options.EnqueueWithin = 500ms;
    Instance a(redis_.Port(), options);
    options.Consumer = "b";
    Instance b(redis_.Port(), options);
    const auto book = std::make_shared<Book>();
    const auto gateA = std::make_shared<Gate>(contextA.get_executor());
    const auto gateB = std::make_shared<Gate>(contextB.get_executor());
    a.Queue.Start(contextA.get_executor(), holding(book, "a", gateA));
    b.Queue.Start(contextB.get_executor(), holding(book, "b", gateB));

    int next = 0;
    for (; next < 8; ++next) {
        EXPECT_EQ(enqueue(producer, a.Queue, message(next)), Enqueued::Queued);
    }
    runBoth(contextA, contextB, [&] { return book->size() == 8; });
    EXPECT_EQ(book->by("a"), 4u);
    redis_.Stop();
    gateA->open();
    gateB->open();
    // Longer than the claim time: every pending entry looks left behind when Redis is back.
    runBothFor(contextA, contextB, 2500ms);
    EXPECT_EQ(enqueue(producer, a.Queue, message(100)), Enqueued::Unavailable)
        << "an event that Redis does not take runs from memory";
    redis_.Start();
    ASSERT_EQ(stream_.length(), 8) << "the stream and its pending entries survive the restart";
    testsupport::RunFor(contextB, 1000ms);

    // The pool's connects back off for a moment after the outage: until they try again, an
    // event runs from memory. The same event is offered until the stream takes it.
    runUntil(producer,
             [&] { return enqueue(producer, a.Queue, message(next)) == Enqueued::Queued; });
    for (++next; next < 16; ++next) {
        EXPECT_EQ(enqueue(producer, a.Queue, message(next)), Enqueued::Queued);
    }
    runBoth(contextA, contextB, [&] { return book->size() >= 16 && stream_.pending() == 0; });

    const auto counts = book->counts();
    EXPECT_EQ(counts.size(), 16u);
    for (const auto& [randomId, times] : counts) EXPECT_EQ(times, 1) << randomId;
    EXPECT_FALSE(counts.contains(message(100).RandomId));
}

TEST_F(QueueTest, UndecodableEntriesAreAcknowledgedCountedAndNeverHandled) {
    auto options = optionsFor("one");
    Instance one(redis_.Port(), options);
    stream_.run({"XGROUP", "CREATE", KEY, "cardbot", "$", "MKSTREAM"});
    const std::vector<std::vector<std::string>> bad{
        {"v", "2", "peer_id", "1", "random_id", "1", "text", "a later format"},
        {"v", "1", "peer_id", "one", "random_id", "1", "text", "t"},
        {"v", "1", "peer_id", "1", "random_id", "1"},
        {"something", "else"},
    };
    for (const auto& fields : bad) {
        std::vector<std::string> args{"XADD", KEY, "*"};
        args.insert(args.end(), fields.begin(), fields.end());
        stream_.run(args);
    }
    EXPECT_EQ(enqueue(context_, one.Queue, message(1)), Enqueued::Queued);

    const auto book = std::make_shared<Book>();
    const auto before = figures(one);
    one.Queue.Start(context_.get_executor(), settling(book, "one"));
    runUntil(context_, [&] { return book->size() == 1 && stream_.pending() == 0; });
    EXPECT_EQ(book->all()[0].What.Message, message(1));
    EXPECT_EQ(figures(one).Undecodable - before.Undecodable, bad.size());
    EXPECT_NE(notes_.Text().find("is not an event this version reads; acknowledged"),
              std::string::npos)
        << notes_.Text();
}

asio::awaitable<Fate> throwOnFirst(std::shared_ptr<Book> book, Delivery delivery) {
    if (delivery.Message.RandomId == message(1).RandomId) throw std::runtime_error("a bug");
    book->add("one", std::move(delivery));
    co_return Fate::Done;
}

// A handler that throws has a bug that would recur on every instance that took the entry.
TEST_F(QueueTest, AHandlerThatThrowsIsReportedAndItsEntryAcknowledged) {
    auto options = optionsFor("one");
    Instance one(redis_.Port(), options);
    const auto book = std::make_shared<Book>();
    const auto before = figures(one);
    one.Queue.Start(context_.get_executor(),
                    [book](Delivery d) { return throwOnFirst(book, std::move(d)); });
    EXPECT_EQ(enqueue(context_, one.Queue, message(1)), Enqueued::Queued);
    EXPECT_EQ(enqueue(context_, one.Queue, message(2)), Enqueued::Queued);
    runUntil(context_, [&] { return book->size() == 1 && stream_.pending() == 0; });
    EXPECT_EQ(book->all()[0].What.Message, message(2));
    EXPECT_EQ(figures(one).Failed - before.Failed, 1u);
    EXPECT_NE(notes_.Text().find("failure in a queued event"), std::string::npos) << notes_.Text();
    EXPECT_NE(notes_.Text().find("a bug"), std::string::npos);
}

// The length bound trims the oldest entries, handled or not: one still pending when trimmed is
// lost, and the claim that finds it gone counts it and clears it from the pending list.
TEST_F(QueueOnSmallNodesTest, TheLengthBoundTrimsOldEntriesAndAPendingOneTrimmedIsCounted) {
    auto options = optionsFor("one");
    options.MaxLength = 8;
    Instance one(redis_.Port(), options);
    EXPECT_EQ(enqueue(context_, one.Queue, message(0)), Enqueued::Queued);
    ASSERT_FALSE(stream_.readAs("dead", 1).empty());

    const auto book = std::make_shared<Book>();
    const auto before = figures(one);
    one.Queue.Start(context_.get_executor(), settling(book, "one"));
    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(enqueue(context_, one.Queue, message(i)), Enqueued::Queued);
    EXPECT_LE(stream_.length(), 8 + 4);
    EXPECT_GE(stream_.length(), 8);
    runUntil(context_, [&] { return figures(one).Trimmed - before.Trimmed == 1; });
    EXPECT_EQ(stream_.pendingFor("dead"), 0);
    runUntil(context_, [&] { return book->size() == 40; });
    EXPECT_EQ(book->counts().count(message(0).RandomId), 0u) << "its text is gone";
}

// What waits unread, or read and not acknowledged, has a bound below the stream's length, so
// that the length bound only ever trims handled entries: beyond it VK is asked to come back.
TEST_F(QueueTest, AtTheBacklogBoundEnqueueAnswersFull) {
    auto options = optionsFor("one");
    options.MaxInWork = 1;
    options.MaxBacklog = 3;
    Instance one(redis_.Port(), options);
    const auto book = std::make_shared<Book>();
    const auto gate = std::make_shared<Gate>(context_.get_executor());
    one.Queue.Start(context_.get_executor(), holding(book, "one", gate));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(enqueue(context_, one.Queue, message(i)), Enqueued::Queued);
    const auto backlog = [&] {
        const auto f = figures(one);
        return f.Pending + std::max<std::int64_t>(f.Waiting, 0);
    };
    runUntil(context_, [&] { return backlog() == 3; });
    EXPECT_EQ(enqueue(context_, one.Queue, message(3)), Enqueued::Full);

    gate->open();
    runUntil(context_, [&] { return book->size() == 3 && backlog() == 0; });
    EXPECT_EQ(enqueue(context_, one.Queue, message(4)), Enqueued::Queued);
}

// At a stop nothing new is read; an entry the handler gives back (the process cannot finish it)
// is left pending and claimable at once by another instance; the rest is acknowledged.
TEST_F(QueueTest, AStopReadsNoMoreAndHandsBackWhatTheHandlerReleases) {
    auto options = optionsFor("stopping");
    options.ClaimIdle = 30s;  // the other instance claims the released one without waiting
    Instance stopping(redis_.Port(), options);
    const auto book = std::make_shared<Book>();
    const auto gate = std::make_shared<Gate>(context_.get_executor());
    // The first entry is released, the second settled.
    auto releasing = [book, gate](Delivery d) {
        const Fate fate = d.Message.RandomId == message(0).RandomId ? Fate::Release : Fate::Done;
        return holdAt(book, "stopping", gate, fate, std::move(d));
    };
    stopping.Queue.Start(context_.get_executor(), releasing);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(enqueue(context_, stopping.Queue, message(i)), Enqueued::Queued);
    runUntil(context_, [&] { return book->size() == 2; });
    const auto before = figures(stopping);

    stopping.Queue.Stop();
    gate->open();
    // Drained: the reader has ended, what was settled is acknowledged, the rest handed back.
    testsupport::RunTask(context_, stopping.Queue.Drain());
    EXPECT_EQ(figures(stopping).Released - before.Released, 1u);
    EXPECT_EQ(stream_.pendingFor("stopping"), 1);
    EXPECT_EQ(enqueue(context_, stopping.Queue, message(2)), Enqueued::Queued);

    options.Consumer = "other";
    Instance other(redis_.Port(), options);
    other.Queue.Start(context_.get_executor(), settling(book, "other"));
    runUntil(context_, [&] { return book->by("other") == 2 && stream_.pending() == 0; });
    for (const auto& seen : book->all()) {
        if (seen.Who != "other") continue;
        EXPECT_EQ(seen.What.Claimed, seen.What.Message == message(0)) << seen.What.Message.Text;
    }
}

// Redis frozen: Enqueue does not wait past its bound, and while the XADD it left behind is still
// under way the next one does not wait at all. That XADD lands once Redis thaws, so the event is
// both in memory and in the stream, with the one random_id VK keeps one reply for.
TEST_F(QueueTest, EnqueueFallsBackWhenRedisDoesNotAnswerAndNotesItOnce) {
    auto options = optionsFor("one");
    options.EnqueueWithin = 100ms;
    Instance one(redis_.Port(), options);
    EXPECT_EQ(enqueue(context_, one.Queue, message(0)), Enqueued::Queued);
    const auto before = figures(one);

    redis_.Pause();
    EXPECT_EQ(enqueue(context_, one.Queue, message(1)), Enqueued::Unavailable);
    EXPECT_EQ(enqueue(context_, one.Queue, message(2)), Enqueued::Unavailable);
    EXPECT_EQ(figures(one).Fallbacks - before.Fallbacks, 2u);
    redis_.Resume();
    runUntil(context_, [&] { return stream_.length() == 2; });
    runUntil(context_,
             [&] { return enqueue(context_, one.Queue, message(3)) == Enqueued::Queued; });
    const std::string text = notes_.Text();
    EXPECT_NE(text.find("[cardbot-queue] Redis did not answer within 100 ms; accepted events run "
                        "from memory until it answers\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[cardbot-queue] Redis answers again; accepted events are queued again\n"),
              std::string::npos)
        << text;
}

TEST_F(QueueTest, ConsumersOfStoppedInstancesLeaveTheGroupOnceTheyHoldNothing) {
    auto options = optionsFor("live");
    options.ClaimIdle = 60s;  // the entry of "holding" stays with it
    options.ForgetConsumersAfter = 1ms;
    Instance live(redis_.Port(), options);
    EXPECT_EQ(enqueue(context_, live.Queue, message(0)), Enqueued::Queued);
    ASSERT_FALSE(stream_.readAs("holding", 1).empty());
    stream_.run({"XGROUP", "CREATECONSUMER", KEY, "cardbot", "gone"});

    live.Queue.Start(context_.get_executor(), settling(std::make_shared<Book>(), "live"));
    runUntil(context_, [&] { return stream_.consumers().find("gone") == std::string::npos; });
    EXPECT_NE(stream_.consumers().find("holding"), std::string::npos)
        << "removing it would drop what it holds";
}

}  // namespace
