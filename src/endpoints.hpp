#pragma once

#include <cstdint>
#include <string>

// The outside services, in one place. `main` hands the defaults to the modules; tests hand in
// loopback addresses of their fakes instead.
inline constexpr const char* VK_API = "https://api.vk.com";
inline constexpr const char* SCRYFALL_API = "https://api.scryfall.com";
inline constexpr const char* STORE = "http://www.starcitygames.com";
inline constexpr const char* REDIS_HOST = "localhost";
inline constexpr std::uint16_t REDIS_PORT = 6379;

struct Endpoints {
    std::string VkApi = VK_API;  // scheme and host, no trailing "/"
    std::string Scryfall = SCRYFALL_API;
    std::string Store = STORE;
    std::string RedisHost = REDIS_HOST;
    std::uint16_t RedisPort = REDIS_PORT;
};
