#pragma once

// The owners of hiredis's formatter and reader objects. Only the redis/ sources and their tests
// include this header: hiredis's types stay out of every module header.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <hiredis/hiredis.h>

#include "platform/errors.hpp"
#include "platform/redis/reply.hpp"

namespace platform::redis {

struct RedisCommandFree {
    void operator()(char* command) const noexcept { redisFreeCommand(command); }
};
struct RedisReaderFree {
    void operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }
};
struct RedisReplyFree {
    void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using RedisReaderPtr = std::unique_ptr<redisReader, RedisReaderFree>;
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyFree>;

// One command as the bytes of a RESP array of bulk strings, made by redisFormatCommandArgv.
class FormattedCommand {
public:
    // The arguments in order, each sent byte for byte; Transport when hiredis cannot allocate.
    static Result<FormattedCommand> Format(std::span<const std::string_view> args);

    std::string_view Bytes() const noexcept { return {bytes_.get(), size_}; }

private:
    FormattedCommand(char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    std::unique_ptr<char, RedisCommandFree> bytes_;
    std::size_t size_;
};

// Splits a byte stream into replies: Feed what arrived, then take replies with Next until it
// says that more bytes are needed.
class ReplyReader {
public:
    ReplyReader();

    // Parse when the reader cannot take the bytes (hiredis is out of memory or already failed).
    Result<void> Feed(std::string_view bytes);

    // The next complete reply; std::nullopt while it is incomplete; Parse once the stream is not
    // RESP (after that the stream is unusable and the connection must go).
    Result<std::optional<Reply>> Next();

    // True when every byte fed so far belongs to replies already taken.
    bool Empty() const noexcept;

private:
    RedisReaderPtr reader_;
};

// hiredis's reply tree as a Reply value.
Reply ToReply(const redisReply& reply);

}  // namespace platform::redis
