#pragma once
// Real servers that stand beside the bot in multi-instance tests, as operators run them: nginx
// as the public entry balancing over the instances, and a Prometheus server scraping their admin
// listeners. Each runs from a temporary folder of its own, in the test's network namespace, and
// is stopped with its folder by the destructor. Both throw std::runtime_error when they cannot
// be started or do not come up within 20 s.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/process.hpp"
#include "support/loopback_http.hpp"

namespace testsupport {

// nginx (Debian's /usr/sbin/nginx) on 127.0.0.1:`port`, passing every request to the
// `upstreams` ("127.0.0.1:8081" ...) the way deploy/nginx.conf does: round robin, the next
// upstream after an error, a time-out or a 502/503/504, for POSTs too.
class Nginx {
public:
    Nginx(std::uint16_t port, const std::vector<std::string>& upstreams);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string Errors() const { return errors_.Text(); }

private:
    std::filesystem::path dir_;
    Capture errors_;
    std::optional<Process> process_;
};

// Prometheus (Debian's /usr/bin/prometheus) on 127.0.0.1:`port`, scraping `targets`
// ("127.0.0.1:9180" ...) at /metrics every second, with the job name "cardbot".
class Prometheus {
public:
    Prometheus(std::uint16_t port, const std::vector<std::string>& targets);
    ~Prometheus();
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    // The JSON answer of the instant query `expression` (/api/v1/query), or "" when the server
    // did not answer.
    std::string Query(const std::string& expression) const;

    std::string Errors() const { return errors_.Text(); }

private:
    std::uint16_t port_;
    std::filesystem::path dir_;
    Capture errors_;
    std::optional<Process> process_;
};

}  // namespace testsupport
