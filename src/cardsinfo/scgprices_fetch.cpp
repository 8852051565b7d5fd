// The one I/O step of the scraper, kept apart from the parsing in scgprices.cpp so that the
// parsing (and its tests, fuzzers and benchmark) links without the HTTP client.
#include <utility>

#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/scgprices_internal.hpp"
#include "platform/offload.hpp"

namespace cardsinfo {

namespace {

// The parse step as one movable callable that owns the page, for the parser pool.
struct ParsePage {
    std::string Body;
    std::string ContentType;
    platform::Result<std::vector<CardPrice>> operator()() {
        return ParseSCGPage(std::move(Body), ContentType);
    }
};

}  // namespace

boost::asio::awaitable<platform::Result<std::vector<CardPrice>>> GetSCGPrices(const Store& store,
                                                                              std::string name) {
    platform::http::Request request;
    request.Url = detail::getSCGUrl(store.Base, detail::preprocessNameForSearch(name));
    // The client bounds the whole transfer (ClientOptions::RequestTimeout); past it the load
    // fails with Timeout.
    auto response = co_await store.Http.Get(std::move(request));
    if (!response) co_return response.error();
    ParsePage parse{std::move(response->Body), response->Header("Content-Type")};
    co_return co_await platform::RunOn(store.Parser, std::move(parse));
}

}  // namespace cardsinfo
