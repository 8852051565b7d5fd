#include "vk/redelivery.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"

namespace {

using testsupport::RunTask;

std::unique_ptr<platform::redis::Client> clientFor(std::uint16_t port) {
    platform::redis::Options options;
    options.Host = "127.0.0.1";
    options.Port = port;
    options.MinBackoff = std::chrono::milliseconds(1);
    return std::make_unique<platform::redis::Client>(std::move(options));
}

class RedeliveryTest : public testing::Test {
protected:
    bool isRepeat(vk::Redelivery& memory, std::int64_t group, std::string id) {
        return RunTask(context_, memory.IsRepeat(group, std::move(id)));
    }

    boost::asio::io_context context_;
    testsupport::RedisServer redis_;
};

TEST_F(RedeliveryTest, AnIdIsNewOnceAndARepeatAfterwardsAlsoForAnotherInstance) {
    const auto client = clientFor(redis_.Port());
    vk::Redelivery one(client.get());
    vk::Redelivery other(client.get());  // another instance: only Redis is shared
    EXPECT_FALSE(isRepeat(one, 42, "9b2f"));
    EXPECT_TRUE(isRepeat(one, 42, "9b2f"));
    EXPECT_TRUE(isRepeat(other, 42, "9b2f"));
    EXPECT_FALSE(isRepeat(other, 43, "9b2f")) << "the same id of another community";
    EXPECT_FALSE(isRepeat(other, 42, "9b30"));

    // Reads the entry past the class: the key joins group and id, so 42 and 43 never share one.
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"get", "cardbot:event:42:9b2f"}).Text, "1");
    const auto ttl = cli.Run({"ttl", "cardbot:event:42:9b2f"}).Integer;
    // A day is 86400 seconds; the lower bound leaves 400 for a slow run.
    EXPECT_GT(ttl, 86'000);
    EXPECT_LE(ttl, 86'400);
}

TEST_F(RedeliveryTest, EventsWithoutAnIdAreNeverRepeats) {
    const auto client = clientFor(redis_.Port());
    vk::Redelivery memory(client.get());
    EXPECT_FALSE(isRepeat(memory, 42, ""));
    EXPECT_FALSE(isRepeat(memory, 42, ""));
    testsupport::RedisCli cli(redis_.Port());
    // GoogleTest builds a new fixture for each test, so any key here would come from the two calls
    // above.
    EXPECT_EQ(cli.Run({"dbsize"}).Integer, 0);
}

TEST_F(RedeliveryTest, WithRedisAwayTheProcessRemembers) {
    const auto client = clientFor(redis_.Port());
    vk::Redelivery memory(client.get());
    redis_.Stop();
    EXPECT_FALSE(isRepeat(memory, 42, "a1"));
    EXPECT_TRUE(isRepeat(memory, 42, "a1"));
    EXPECT_FALSE(isRepeat(memory, 42, "a2"));
}

// What a flood of events with ids of their own making leaves behind: 400 ids of a megabyte
// each once kept 420 MB in the process and 401 MB in Redis for a day. An id that is not of VK's
// form is taken as absent: nothing is kept, neither here nor in Redis.
TEST_F(RedeliveryTest, IdsNotOfVksFormAreNeverKept) {
    const auto client = clientFor(redis_.Port());
    vk::Redelivery memory(client.get());
    const std::string megabyte(1 << 20, 'a');
    for (int i = 0; i < 400; ++i) {
        EXPECT_FALSE(isRepeat(memory, 42, megabyte + std::to_string(i)));
    }
    EXPECT_FALSE(isRepeat(memory, 42, megabyte + "0")) << "an id taken as absent is never seen";
    EXPECT_EQ(memory.LocalBytes(), 0u);
    testsupport::RedisCli cli(redis_.Port());
    EXPECT_EQ(cli.Run({"dbsize"}).Integer, 0);
}

// The process's memory keeps the latest ids within its bytes as well as its count, whatever the
// keys hold.
TEST_F(RedeliveryTest, TheProcessKeepsTheLatestIdsWithinItsBytes) {
    const std::string id(64, 'f');
    const std::size_t entry =
        std::string("cardbot:event:1:").size() + id.size() + vk::Redelivery::ENTRY_OVERHEAD;
    vk::Redelivery memory(nullptr, 1000, 3 * entry);
    for (const char last : {'0', '1', '2', '3'}) {
        EXPECT_FALSE(isRepeat(memory, 1, id.substr(1) + last)) << last;
        EXPECT_LE(memory.LocalBytes(), 3 * entry);
    }
    EXPECT_EQ(memory.LocalBytes(), 3 * entry);
    EXPECT_TRUE(isRepeat(memory, 1, id.substr(1) + '3'));
    EXPECT_FALSE(isRepeat(memory, 1, id.substr(1) + '0')) << "the oldest was forgotten";
}

// An event forgotten (turned away after all, or given up at a stop) is new again when VK
// delivers it again, for this instance and every other; the others stay remembered.
TEST_F(RedeliveryTest, AForgottenEventIsNewAgainEverywhere) {
    const auto client = clientFor(redis_.Port());
    vk::Redelivery one(client.get());
    vk::Redelivery other(client.get());
    for (const char* id : {"a1", "a2", "a3"}) EXPECT_FALSE(isRepeat(one, 42, id)) << id;
    std::vector<vk::EventKey> forget{{42, "a1"}, {42, "a3"}, {43, "a2"}, {42, "not-vks"}};
    RunTask(context_, one.Forget(std::move(forget)));
    EXPECT_FALSE(isRepeat(other, 42, "a1"));
    EXPECT_FALSE(isRepeat(one, 42, "a3"));
    EXPECT_TRUE(isRepeat(one, 42, "a2"));
    EXPECT_TRUE(isRepeat(other, 42, "a2"));
    EXPECT_TRUE(isRepeat(one, 42, "a1")) << "remembered again by its new delivery";
}

TEST_F(RedeliveryTest, TheProcessKeepsOnlyTheLatestIds) {
    // With no client, only the three ids held in the process count: d pushes out a, leaving b, c
    // and d.
    vk::Redelivery memory(nullptr, 3);
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_FALSE(isRepeat(memory, 1, id)) << id;
    EXPECT_FALSE(isRepeat(memory, 1, "a")) << "the oldest was forgotten";
    EXPECT_TRUE(isRepeat(memory, 1, "d"));
}

}  // namespace
