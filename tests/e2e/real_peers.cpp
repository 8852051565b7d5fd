/*
 * Runs real nginx and Prometheus servers as child processes for the tests. Each constructor makes
 * a temporary directory, writes a configuration into it, starts the program with an empty
 * environment and returns only once its port accepts connections; Prometheus must also report
 * itself ready. Standard error is captured, so a failed start throws with the program's own
 * messages. Each destructor stops the process before it removes the directory.
 */
#include "e2e/real_peers.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

std::filesystem::path makeDir(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so pattern holds the real, unique path
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush brings out write errors here, before a server is started on a truncated
    // configuration.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Percent-escapes a query value (unreserved bytes stay).
std::string escapeQuery(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // A plain char may be negative, which isalnum doesn't accept and which would give a
        // negative index into HEX below.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // The high four bits come first: '{' is 0x7B, so 7 and then 11 are looked up and the
            // result is "%7B".
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

// A GET of `target` on 127.0.0.1:`port`: the answer's body when its status is 200.
std::optional<std::string> get(std::uint16_t port, const std::string& target) {
    // A port that refuses the probe gives nothing here, before a Connection is made, so callers
    // can poll a server that isn't up yet.
    if (ConnectErrno(port) != 0) return std::nullopt;
    Connection c(port);
    c.Send(Request("GET", target, "", {"Connection: close"}));
    auto reply = c.Read(false, 5s);
    if (!reply || reply->Status != 200) return std::nullopt;
    return reply->Body;
}

}  // namespace

Nginx::Nginx(std::uint16_t port, const std::vector<std::string>& upstreams)
    : dir_(makeDir("cardbot-nginx")) {
    std::string servers;
    for (const auto& upstream : upstreams) {
        // One failed attempt takes an upstream out of rotation for five seconds, after which nginx
        // tries it again.
        servers += "        server " + upstream + " max_fails=1 fail_timeout=5s;\n";
    }
    const std::string dir = dir_.string();
    // With daemon and master_process off, the spawned pid is the serving process itself, so
    // signals and waits reach it directly. The upstream keepalive pool needs HTTP/1.1 and an empty
    // Connection header to reuse connections. A 502, 503 or 504, an error or a timeout moves the
    // request to another upstream, with at most three tries in all; non_idempotent extends this to
    // POST, so one message may reach more than one upstream.
    writeFile(dir_ / "nginx.conf",
              "daemon off;\n"
              "master_process off;\n"
              "worker_processes 1;\n"
              "error_log stderr warn;\n"
              "pid " +
                  dir +
                  "/nginx.pid;\n"
                  "events { worker_connections 1024; }\n"
                  "http {\n"
                  "    access_log off;\n"
                  "    client_body_temp_path " +
                  dir +
                  "/body;\n"
                  "    proxy_temp_path " +
                  dir +
                  "/proxy;\n"
                  "    upstream cardbot {\n" +
                  servers +
                  "        keepalive 16;\n    }\n"
                  "    server {\n"
                  "        listen 127.0.0.1:" +
                  std::to_string(port) +
                  ";\n"
                  "        location / {\n"
                  "            proxy_pass http://cardbot;\n"
                  "            proxy_http_version 1.1;\n"
                  "            proxy_set_header Connection \"\";\n"
                  "            proxy_next_upstream error timeout http_502 http_503 http_504 "
                  "non_idempotent;\n"
                  "            proxy_next_upstream_tries 3;\n"
                  "            proxy_connect_timeout 1s;\n"
                  "            proxy_read_timeout 5s;\n"
                  "        }\n"
                  "    }\n"
                  "}\n");
    process_.emplace("/usr/sbin/nginx",
                     std::vector<std::string>{"-p", dir, "-c", dir + "/nginx.conf"},
                     std::vector<std::string>{}, -1, errors_.Fd());
    // Also false when nginx exits early, for example because it rejects the configuration; the
    // captured standard error then gives the reason.
    if (!WaitForListener(port, *process_)) {
        throw std::runtime_error("nginx did not start: " + errors_.Text());
    }
}

Nginx::~Nginx() {
    if (process_) {
        process_->Signal(SIGQUIT);  // graceful: its worker finishes what it holds
        process_->Wait(5s);
        // Kills nginx if it outlasted the five seconds, so nothing is using the directory when it
        // is removed.
        process_.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Prometheus::Prometheus(std::uint16_t port, const std::vector<std::string>& targets)
    : port_(port), dir_(makeDir("cardbot-prometheus")) {
    std::string list;
    // The separator goes before every target but the first: a:1 and b:2 become 'a:1', 'b:2' inside
    // the YAML brackets.
    for (const auto& target : targets) list += (list.empty() ? "'" : ", '") + target + "'";
    writeFile(dir_ / "prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 900ms\n"
              "scrape_configs:\n"
              "  - job_name: cardbot\n"
              "    static_configs:\n"
              "      - targets: [" +
                  list + "]\n");
    process_.emplace(
        "/usr/bin/prometheus",
        std::vector<std::string>{"--config.file=" + (dir_ / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir_ / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port)},
        std::vector<std::string>{}, -1, errors_.Fd());
    if (!WaitForListener(port, *process_)) {
        throw std::runtime_error("prometheus did not start: " + errors_.Text());
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The port opens before Prometheus can serve queries, and until then /-/ready answers with a
    // status other than 200, which get turns into nothing. This wait has its own 20 seconds, on
    // top of the one for the listener.
    while (!get(port_, "/-/ready")) {
        if (std::chrono::steady_clock::now() > deadline || !process_->Running()) {
            throw std::runtime_error("prometheus did not become ready: " + errors_.Text());
        }
        std::this_thread::sleep_for(50ms);
    }
}

Prometheus::~Prometheus() {
    if (process_) {
        // SIGTERM asks for an orderly shutdown; reset then kills the process if it is still
        // running after ten seconds.
        process_->Signal(SIGTERM);
        process_->Wait(10s);
        process_.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Gives the raw JSON body. An empty string means that the connection failed, no reply came in time
// or the status wasn't 200, as for an expression that doesn't parse.
std::string Prometheus::Query(const std::string& expression) const {
    return get(port_, "/api/v1/query?query=" + escapeQuery(expression)).value_or("");
}

}  // namespace testsupport
