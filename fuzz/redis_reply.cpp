// What a Redis connection receives is fed to hiredis's reader in arbitrary pieces. The first
// byte picks the piece size, so that replies split at every position are tried.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/redis/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    platform::redis::ReplyReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!reader.Feed(bytes.substr(at, std::min(piece, bytes.size() - at)))) return 0;
        for (;;) {
            const auto next = reader.Next();
            if (!next) return 0;  // not RESP: the connection would be closed
            if (!*next) break;
        }
    }
    return 0;
}
