#pragma once
// The admin listener's routes (ServerOptions::Admin): what an operator, a load balancer and a
// metrics scraper ask of a running bot, never on the public port.

#include <functional>
#include <string>
#include <string_view>

#include "platform/http_server/server.hpp"

namespace platform::http {

// Whether the process can do its work: "" when it can, else why not (one line of text). Called on
// an event loop for each readiness request: it must not block (read an atomic that a probe keeps).
using ReadinessCheck = std::function<std::string()>;

// The texts /readyz answers when it is not ready because of the server itself.
inline constexpr std::string_view NOT_READY_DRAINING = "draining: the bot is stopping";

// Registers on `server`'s admin listener, before Start:
//   GET /metrics  200, the metrics page (platform::metrics::Scrape, its CONTENT_TYPE)
//   GET /healthz  200 "ok": the process serves (a liveness check)
//   GET /readyz   200 "ok" when the server is not draining and `ready` gives ""; else 503 with
//                 the reason as text (a load balancer's readiness check)
void AddAdminRoutes(Server& server, ReadinessCheck ready);

}  // namespace platform::http
