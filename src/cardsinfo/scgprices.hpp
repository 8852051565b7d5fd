#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cardsinfo/structs.hpp"
#include "platform/errors.hpp"
#include "platform/http_client/client.hpp"

namespace platform::notes {
class Sink;
}

namespace cardsinfo {

// The store as the scraper reaches it. The references are to process-lifetime objects that main
// builds before serving and destroys after the loops have stopped.
struct Store {
    platform::http::Client& Http;
    std::string Base;  // scheme and host, no trailing "/": STORE, or a fake's origin
    // Where pages are parsed: a pool kept for parsing alone, so that a large or hostile page
    // (up to 2 s of CPU each) never stalls an event loop of the server nor anything else that
    // runs on a pool. Empty: parsed on the caller's executor.
    boost::asio::any_io_executor Parser;
    // Where a page that loads but holds no result rows at all is noted (the store's layout may
    // have changed), at most once an hour ("[cardbot-store] ..."): the process's sink, in every
    // mode. None: not noted. Such pages are counted all the same
    // (cardbot_store_pages_without_rows_total).
    platform::notes::Sink* Notes = nullptr;
};

// The offers that the store's search page lists for a card name (the name as the card lookup
// gives it; a transform card's "Front | Back" is searched by its front). A response of any
// status is parsed; a page without result rows gives an empty list (and a note, see Store). An
// error means "no list": the request failed (Transport, Timeout, TooLarge, as the client reports)
// or ParseSCGPage failed. Counted as service "store". Takes the Store by reference: the caller
// co_awaits it directly, and it outlives it.
boost::asio::awaitable<platform::Result<std::vector<CardPrice>>> GetSCGPrices(const Store& store,
                                                                              std::string name);

// The offers of one results page, from its body and its Content-Type header value ("" when
// absent); the parsing half of GetSCGPrices. Errc::Parse for an empty body; Errc::Exhausted
// when the page's tree would need more than 64 MiB or its offers more than 16 MiB, and
// Errc::Timeout when parsing it took more than 2 s of CPU time (such a page is given up whole
// and costs no more than that); else a list (possibly empty) whose every offer has a non-empty
// Name, Edition and Link, all valid UTF-8, and a finite Price other than 0.
platform::Result<std::vector<CardPrice>> ParseSCGPage(std::string body,
                                                      std::string_view contentType);

}  // namespace cardsinfo
