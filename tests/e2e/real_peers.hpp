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

// nginx (Debian's /usr/sbin/nginx) serving deploy/nginx.conf as shipped, on its port (PORT),
// with `upstreams` ("127.0.0.1:8081" ...) as the instances: the one file the configuration
// includes for them is the test's own. In a mount namespace of its own, with its logs and
// temporary files in memory, so that nothing of the host's nginx is touched.
class Nginx {
public:
    static constexpr std::uint16_t PORT = 80;  // deploy/nginx.conf's "listen"

    explicit Nginx(const std::vector<std::string>& upstreams);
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
// ("127.0.0.1:9180" ...) at /metrics every second, with the job name "cardbot" (the one
// deploy/prometheus/prometheus.yml gives), and evaluating the rules of `ruleFiles` (paths) every
// second.
class Prometheus {
public:
    Prometheus(std::uint16_t port, const std::vector<std::string>& targets,
               const std::vector<std::string>& ruleFiles = {});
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
