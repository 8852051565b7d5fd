#pragma once
// What the deploy tests stand on: the tools that run the shipped files (nginx, systemd,
// docker-compose, promtool, dpkg, lintian), started as child processes with their output captured,
// a temporary folder per test, and YAML read as JSON. Header-only; a binary that includes it
// links cardbot_e2e (the child processes) and Boost::json.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "e2e/process.hpp"
#include "support/loopback_http.hpp"

namespace testsupport {

inline const std::filesystem::path SOURCE_DIR = CARDBOT_SOURCE_DIR;
inline const std::filesystem::path DEPLOY_DIR = SOURCE_DIR / "deploy";

struct ToolRun {
    std::optional<int> Status;  // as waitpid(2) gives it; nothing when killed at the deadline
    std::string Output;         // standard output and error, as they were written
    bool Succeeded() const { return ExitedWith(Status, 0); }
};

// Runs `argv` (argv[0] looked up on the usual PATH), with standard input /dev/null, and in its
// environment only PATH, HOME, LC_ALL=C.UTF-8 and `environment` ("NAME=value"): a CARDBOT_
// setting or a proxy of the shell running the tests does not reach it. A run still going after
// `timeout` is killed.
inline ToolRun RunTool(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment = {},
                       std::chrono::seconds timeout = std::chrono::minutes(5)) {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    env.insert(env.end(), environment.begin(), environment.end());
    Capture output;
    ToolRun run;
    {
        Process process("/usr/bin/env", argv, env, output.Fd(), output.Fd());
        run.Status = process.Wait(timeout);
    }  // killed here when still running
    run.Output = output.Text();
    return run;
}

// `argv` in a mount namespace of its own, as `unshare --mount` makes one: what it mounts stays
// its own and goes with it. Not being root, the user becomes root of a user namespace for it
// (which the kernel may refuse: the run then fails, saying so).
inline std::vector<std::string> InOwnMounts(std::vector<std::string> argv) {
    std::vector<std::string> out = {"unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) out.push_back("--map-root-user");
    out.push_back("--");
    out.insert(out.end(), std::make_move_iterator(argv.begin()),
               std::make_move_iterator(argv.end()));
    return out;
}

// systemd-analyze verify on the unit `unit` (its text), written as cardbot.service into `dir`
// with its ExecStart pointed at `binary`: systemd checks that ExecStart names an executable, and
// a unit's own (/usr/bin/cardbot, /usr/local/bin/cardbot) is not on this machine. It exits 0
// after a key it does not know or a value it cannot read, so a clean unit is one with no output.
inline ToolRun VerifyUnit(const std::string& unit, const std::filesystem::path& binary,
                          const std::filesystem::path& dir) {
    const auto file = dir / "cardbot.service";
    std::ofstream(file) << std::regex_replace(unit, std::regex("\nExecStart=\\S+\n"),
                                              "\nExecStart=" + binary.string() + "\n");
    return RunTool({"systemd-analyze", "verify", "--man=no", file.string()});
}

// A folder of its own under the temporary directory, removed with what it holds.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "cardbot-deploy-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A YAML document as JSON, through Python's YAML reader (Debian's python3-yaml): null when the
// file does not read, with `why` saying what was said about it.
inline boost::json::value ReadYaml(const std::filesystem::path& file, std::string* why = nullptr) {
    const auto run = RunTool({"python3", "-c",
                              "import json, sys, yaml\n"
                              "json.dump(yaml.safe_load(open(sys.argv[1])), sys.stdout)",
                              file.string()});
    if (!run.Succeeded()) {
        if (why) *why = run.Output;
        return nullptr;
    }
    boost::system::error_code ec;
    auto value = boost::json::parse(run.Output, ec);
    if (ec) {
        if (why) *why = ec.message() + ": " + run.Output;
        return nullptr;
    }
    return value;
}

// A duration as systemd and compose write them ("60s", "1min 30s", "1m30s", "90"): seconds, or
// nothing when it does not read. A bare number is seconds.
inline std::optional<double> DurationSeconds(std::string_view text) {
    double total = 0;
    bool any = false;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at == text.size()) break;
        const std::size_t digits = at;
        while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.')) ++at;
        if (at == digits) return std::nullopt;
        const double number = std::stod(std::string(text.substr(digits, at - digits)));
        const std::size_t unit = at;
        while (at < text.size() && text[at] >= 'a' && text[at] <= 'z') ++at;
        const std::string_view name = text.substr(unit, at - unit);
        double scale = 0;
        if (name.empty() || name == "s" || name == "sec") scale = 1;
        if (name == "ms" || name == "msec") scale = 0.001;
        if (name == "m" || name == "min") scale = 60;
        if (name == "h" || name == "hr") scale = 3600;
        if (scale == 0) return std::nullopt;
        total += number * scale;
        any = true;
    }
    if (!any) return std::nullopt;
    return total;
}

}  // namespace testsupport
