#pragma once

#include <string>

// The outside services, in one place. `main` hands the defaults to the modules; tests hand in
// loopback addresses of their fakes instead. Redis is a setting (config::Settings::Redis), so
// only its default is here.
inline constexpr const char* VK_API = "https://api.vk.com";
inline constexpr const char* SCRYFALL_API = "https://api.scryfall.com";
inline constexpr const char* STORE = "http://www.starcitygames.com";
// The Redis server when REDIS_URL is unset or empty (config::Read parses it like a set value):
// plain TCP, no password, database 0.
inline constexpr const char* REDIS_URL = "redis://localhost:6379/0";

struct Endpoints {
    std::string VkApi = VK_API;  // scheme and host, no trailing "/"
    std::string Scryfall = SCRYFALL_API;
    std::string Store = STORE;
};
