/*
 * Turns argument lists into RESP command bytes and received bytes into Reply values, on top of
 * hiredis. Memory that hiredis allocates goes straight into an owner with the matching free
 * function. On the receiving side Feed only buffers; Next parses, and copies a finished hiredis
 * tree through ToReply before freeing it. The reader keeps a half-received reply between calls, so
 * one ReplyReader must see one connection's bytes in order.
 */
#include "platform/redis/protocol.hpp"

#include <array>
#include <limits>
#include <new>
#include <vector>

namespace platform::redis {

Result<FormattedCommand> FormattedCommand::Format(std::span<const std::string_view> args) {
    // hiredis takes the argument count as an int, so a larger count must not reach the cast below.
    if (args.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return Errc::Transport;
    }
    // Commands of this program have at most five arguments: no allocation for those.
    constexpr std::size_t INLINE = 8;
    std::array<const char*, INLINE> inlinePointers{};
    std::array<std::size_t, INLINE> inlineLengths{};
    std::vector<const char*> heapPointers;
    std::vector<std::size_t> heapLengths;
    const char** pointers = inlinePointers.data();
    std::size_t* lengths = inlineLengths.data();
    // Eight arguments still fit the arrays; nine switch both pointers to the vectors.
    if (args.size() > INLINE) {
        heapPointers.resize(args.size());
        heapLengths.resize(args.size());
        pointers = heapPointers.data();
        lengths = heapLengths.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        pointers[i] = args[i].data();
        // Explicit lengths let an argument contain NUL bytes and need no terminator.
        lengths[i] = args[i].size();
    }
    char* bytes = nullptr;
    const int size =
        redisFormatCommandArgv(&bytes, static_cast<int>(args.size()), pointers, lengths);
    if (size < 0 || bytes == nullptr) return Errc::Transport;
    return FormattedCommand(bytes, static_cast<std::size_t>(size));
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
    // The other methods use reader_ without a null check, so construction must not succeed without
    // one.
    if (!reader_) throw std::bad_alloc();
}

Result<void> ReplyReader::Feed(std::string_view bytes) {
    if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) return Errc::Parse;
    return {};
}

Result<std::optional<Reply>> ReplyReader::Next() {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return Errc::Parse;
    // Success without a reply means more bytes are needed; this is not an error.
    if (raw == nullptr) return std::optional<Reply>();
    // Owned before the conversion, so the tree is freed even if ToReply throws while allocating.
    const RedisReplyPtr reply(static_cast<redisReply*>(raw));
    return std::optional<Reply>(ToReply(*reply));
}

bool ReplyReader::Empty() const noexcept { return reader_->pos >= reader_->len; }

Reply ToReply(const redisReply& reply) {
    Reply out;
    switch (reply.type) {
        case REDIS_REPLY_STRING:
            out.Type = Reply::Kind::String;
            break;
        case REDIS_REPLY_STATUS:
            out.Type = Reply::Kind::Status;
            break;
        case REDIS_REPLY_ERROR:
            out.Type = Reply::Kind::Error;
            break;
        case REDIS_REPLY_INTEGER:
            out.Type = Reply::Kind::Integer;
            out.Integer = reply.integer;
            return out;
        case REDIS_REPLY_ARRAY:
            out.Type = Reply::Kind::Array;
            out.Elements.reserve(reply.elements);
            for (std::size_t i = 0; i < reply.elements; ++i) {
                out.Elements.push_back(ToReply(*reply.element[i]));
            }
            return out;
        default:  // REDIS_REPLY_NIL
            return out;
    }
    // Only the three text kinds get here; the length keeps NUL bytes inside a bulk string.
    out.Text.assign(reply.str, reply.len);
    return out;
}

}  // namespace platform::redis
