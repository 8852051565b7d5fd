#pragma once
// The hosts the shipped binary asks for, as the Host header of the requests that reach the one
// proxy it is given: the fake proxy of a test or benchmark routes on them.

#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_proxy.hpp"

namespace testsupport {

inline constexpr std::string_view VK_HOST = "api.vk.com";
inline constexpr std::string_view SCRYFALL_HOST = "api.scryfall.com";
inline constexpr std::string_view STORE_HOST = "www.starcitygames.com";
// Where Scryfall's bulk files are downloaded from (the card index): the download_uri of its list.
inline constexpr std::string_view SCRYFALL_DATA_HOST = "data.scryfall.io";

// The requests that reached `proxy` for `host`, in arrival order.
inline std::vector<fakes::RecordedRequest> RequestsTo(const fakes::FakeProxy& proxy,
                                                      std::string_view host) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : proxy.Requests()) {
        if (r.Header("Host") == host) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace testsupport
