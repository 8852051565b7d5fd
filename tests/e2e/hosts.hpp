#pragma once
// The hosts the shipped binary asks for, as the Host header of the requests that reach the one
// proxy it is given: the fake proxy of a test or benchmark routes on them.

#include <string_view>

namespace testsupport {

inline constexpr std::string_view VK_HOST = "api.vk.com";
inline constexpr std::string_view SCRYFALL_HOST = "api.scryfall.com";
inline constexpr std::string_view STORE_HOST = "www.starcitygames.com";

}  // namespace testsupport
