/*
 * Answers the admin routes and keeps the list of readiness checks behind one of them. The checks
 * run afresh whenever Failing is called or a gauge is read; no result is stored. Liveness consults
 * neither the checks nor the draining state, so a process that is not ready still answers 200
 * there.
 */
#include "platform/http_server/admin.hpp"

#include <utility>

namespace platform::http {
namespace {

constexpr std::string_view TEXT = "text/plain; charset=utf-8";

}  // namespace

void ReadinessChecks::Add(std::string name, Check check) {
    checks_.push_back({std::move(name), std::move(check)});
}

std::vector<std::string> ReadinessChecks::Failing() const {
    std::vector<std::string> failing;
    for (const Named& check : checks_) {
        std::string why = check.Run();
        if (!why.empty()) failing.push_back(check.Name + ": " + why);
    }
    return failing;
}

// Each gauge holds a reference into checks_, which may move its elements as it grows, so the
// checks are to be added before this call.
void ReadinessChecks::Expose(metrics::Scope& scope) const {
    for (const Named& check : checks_) {
        // The element stays where it is: nothing is added once serving starts.
        scope.Gauge("cardbot_not_ready",
                    "Whether a readiness check fails now (1), by check; /readyz says why.",
                    [&check] { return check.Run().empty() ? 0.0 : 1.0; }, {{"check", check.Name}});
    }
}

void AddAdminRoutes(Server& server, const ReadinessChecks& ready) {
    server.HandleAdmin("GET", "metrics", "admin::metrics", [](Exchange& c) {
        c.WriteText(200, metrics::CONTENT_TYPE, metrics::Scrape());
    });
    server.HandleAdmin("GET", "healthz", "admin::healthz",
                       [](Exchange& c) { c.WriteText(200, TEXT, "ok"); });
    // The server and the checks outlive the routes' calls.
    server.HandleAdmin("GET", "readyz", "admin::readyz", [&server, &ready](Exchange& c) {
        // An empty body doubles as the verdict "ready". The checks run even while draining, so one
        // answer lists all reasons.
        std::string body;
        if (server.Draining()) body = NOT_READY_DRAINING;
        for (const std::string& reason : ready.Failing()) {
            if (!body.empty()) body += '\n';
            body += reason;
        }
        if (body.empty()) {
            c.WriteText(200, TEXT, "ok");
        } else {
            c.WriteText(503, TEXT, body);
        }
    });
}

}  // namespace platform::http
