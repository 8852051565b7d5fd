/*
 * Runs nginx and Prometheus as child processes for the multi-instance tests and queries Prometheus
 * over loopback HTTP. Each constructor creates a temporary folder, puts the server's configuration
 * there, launches it with standard error captured, and returns only after its port is being
 * listened on, so a test can use the object at once. Destruction goes the other way: signal,
 * bounded wait, drop the process, then delete the folder it was using.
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
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so the string needs a writable buffer and
    // afterwards holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out a failed write, and a failed open too, while it can still be
    // reported; the stream's destructor would swallow it.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Percent-escapes a query value (unreserved bytes stay).
std::string escapeQuery(const std::string& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Bytes above 127 may be negative as char, which isalnum does not allow and which would
        // index HEX out of range.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High four bits first, then the low four: '{' is 0x7B and becomes "%7B".
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

// A GET of `target` on 127.0.0.1:`port`: the answer's body when its status is 200.
std::optional<std::string> get(std::uint16_t port, const std::string& target) {
    if (ConnectErrno(port) != 0) return std::nullopt;
    Connection c(port);
    c.Send(Request("GET", target, "", {"Connection: close"}));
    auto reply = c.Read(false, 5s);
    if (!reply || reply->Status != 200) return std::nullopt;
    return reply->Body;
}

}  // namespace

Nginx::Nginx(const std::vector<std::string>& upstreams) : dir_(makeDir("cardbot-nginx")) {
    std::string servers;
    for (const auto& upstream : upstreams) {
        // One failed attempt takes an instance out of rotation for 5 s, after which nginx tries it
        // again.
        servers += "server " + upstream + " max_fails=1 fail_timeout=5s;\n";
    }
    // nginx reads a relative include from the folder of the configuration file it was given,
    // not of the file a link points to: the shipped file itself, with the test's instances.
    std::filesystem::create_symlink(std::filesystem::path(CARDBOT_SOURCE_DIR) / "deploy/nginx.conf",
                                    dir_ / "nginx.conf");
    writeFile(dir_ / "cardbot-upstream.conf", servers);
    const std::string dir = dir_.string();
    // The shipped file names no log, pid or temporary files of its own: Debian's defaults
    // (/var/log/nginx, /run/nginx.pid, /var/lib/nginx) would be the host's. One process, in the
    // foreground, its errors on standard error.
    const std::string run =
        "mount -t tmpfs tmpfs /var/log/nginx && mount -t tmpfs tmpfs /var/lib/nginx"
        " && exec /usr/sbin/nginx -p \"$0/\" -c \"$0/nginx.conf\" -e stderr"
        " -g \"daemon off; master_process off; pid $0/nginx.pid;\"";
    // The argument after the script becomes its $0, which is how the folder reaches the paths in
    // it. The exec replaces the shell with nginx, so the destructor's signal goes to nginx itself.
    // Private propagation keeps the tmpfs mounts out of the host's view.
    process_.emplace("/usr/bin/unshare",
                     std::vector<std::string>{"--mount", "--propagation", "private", "--",
                                              "/bin/sh", "-c", run, dir},
                     std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, -1,
                     errors_.Fd());
    if (!WaitForListener(PORT, *process_)) {
        throw std::runtime_error("nginx did not start: " + errors_.Text());
    }
}

Nginx::~Nginx() {
    if (process_) {
        process_->Signal(SIGQUIT);  // graceful: its worker finishes what it holds
        process_->Wait(5s);
        process_.reset();
    }
    // The error_code overload does not throw on a failed removal, which would be fatal inside a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Prometheus::Prometheus(std::uint16_t port, const std::vector<std::string>& targets,
                       const std::vector<std::string>& ruleFiles)
    : port_(port), dir_(makeDir("cardbot-prometheus")) {
    std::string list;
    for (const auto& target : targets) list += (list.empty() ? "'" : ", '") + target + "'";
    std::string rules;
    for (const auto& file : ruleFiles) rules += "  - '" + file + "'\n";
    // The scrape timeout has to stay no longer than the interval, or Prometheus rejects the
    // configuration.
    writeFile(dir_ / "prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 900ms\n"
              "  evaluation_interval: 1s\n" +
                  (rules.empty() ? "" : "rule_files:\n" + rules) +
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
    // An open port does not yet mean queries are served, so readiness is polled separately, with
    // 20 s of its own; a process that exits ends the wait early.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!get(port_, "/-/ready")) {
        if (std::chrono::steady_clock::now() > deadline || !process_->Running()) {
            throw std::runtime_error("prometheus did not become ready: " + errors_.Text());
        }
        std::this_thread::sleep_for(50ms);
    }
}

Prometheus::~Prometheus() {
    if (process_) {
        process_->Signal(SIGTERM);
        process_->Wait(10s);
        process_.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Prometheus::Query(const std::string& expression) const {
    // The expression up{job="cardbot"} is sent as up%7Bjob%3D%22cardbot%22%7D. Any status but 200,
    // as for a malformed expression, also gives "".
    return get(port_, "/api/v1/query?query=" + escapeQuery(expression)).value_or("");
}

}  // namespace testsupport
