/*
 * Registers the three admin routes as small handlers that answer in plain text straight from the
 * event loop. Only the readiness route depends on the server's state and the caller's check.
 */
#include "platform/http_server/admin.hpp"

#include <memory>
#include <utility>

#include "platform/metrics/registry.hpp"

namespace platform::http {
namespace {

constexpr std::string_view TEXT = "text/plain; charset=utf-8";

}  // namespace

void AddAdminRoutes(Server& server, ReadinessCheck ready) {
    server.HandleAdmin("GET", "metrics", "admin::metrics", [](Exchange& c) {
        c.WriteText(200, metrics::CONTENT_TYPE, metrics::Scrape());
    });
    // Looks at neither draining nor the readiness check, so a stopping server still counts as
    // alive.
    server.HandleAdmin("GET", "healthz", "admin::healthz",
                       [](Exchange& c) { c.WriteText(200, TEXT, "ok"); });
    // The server outlives its routes' calls.
    server.HandleAdmin("GET", "readyz", "admin::readyz",
                       [&server, ready = std::move(ready)](Exchange& c) {
                           // Draining comes first: the check is not called then, and its answer
                           // could not hide the stop.
                           if (server.Draining()) {
                               c.WriteText(503, TEXT, NOT_READY_DRAINING);
                               return;
                           }
                           // Calling an empty std::function would throw, so a missing check counts
                           // as ready.
                           const std::string reason = ready ? ready() : std::string();
                           if (reason.empty()) {
                               c.WriteText(200, TEXT, "ok");
                           } else {
                               c.WriteText(503, TEXT, reason);
                           }
                       });
}

}  // namespace platform::http
