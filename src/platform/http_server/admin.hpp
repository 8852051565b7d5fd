#pragma once
// The admin listener's routes (ServerOptions::Admin): what an operator, a load balancer and a
// metrics scraper ask of a running bot, never on the public port.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server/server.hpp"
#include "platform/metrics/registry.hpp"

namespace platform::http {

// Whether the process can do its work, as a list of named checks that the parts of the process
// add to (the probe of a database, the values it was configured with, an intake that reads
// events itself). Checks are added before serving and only called afterwards, from any thread.
class ReadinessChecks {
public:
    // "" while the part can do its work, else why not: one line, never a credential. Called on
    // an event loop for each readiness request and on the scraping thread: it must not block
    // (read an atomic that a probe keeps, or a value fixed at start).
    using Check = std::function<std::string()>;

    // `name`: a short lower-case word that the answers and the metrics show ("redis").
    void Add(std::string name, Check check);

    // "<name>: <why>" for each check that fails now, in the order they were added.
    std::vector<std::string> Failing() const;

    // Puts cardbot_not_ready{check="<name>"} on the metrics page for each check added so far: 1
    // while it fails, else 0; for as long as `scope` lives, which this list outlives.
    void Expose(metrics::Scope& scope) const;

private:
    struct Named {
        std::string Name;
        Check Run;
    };
    std::vector<Named> checks_;
};

// The texts /readyz answers when it is not ready because of the server itself.
inline constexpr std::string_view NOT_READY_DRAINING = "draining: the bot is stopping";

// Registers on `server`'s admin listener, before Start (`ready` outlives the server's loops):
//   GET /metrics  200, the metrics page (platform::metrics::Scrape, its CONTENT_TYPE)
//   GET /healthz  200 "ok": the process serves (a liveness check)
//   GET /readyz   200 "ok" when the server is not draining and no check of `ready` fails; else
//                 503 with a line for each reason, NOT_READY_DRAINING first (a load balancer's
//                 readiness check)
void AddAdminRoutes(Server& server, const ReadinessChecks& ready);

}  // namespace platform::http
