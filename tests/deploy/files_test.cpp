// The shipped deploy files through the tools that run them, as Debian 12 packages those: nginx,
// systemd, docker-compose and Prometheus's promtool. A file a tool refuses, or takes with a
// warning, fails here before an operator meets it; so does a compose file whose parts no longer
// fit together (a mounted file that is not shipped, a port published to the world, a stop bound
// shorter than the bot's drain).
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/tools.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::HasSubstr;
using testing::Not;
using testsupport::DEPLOY_DIR;
using testsupport::RunTool;

// How long a stop waits for the replies in flight unless CARDBOT_DRAIN_TIMEOUT says otherwise:
// the service managers' bounds must outlast it, with a margin for the exit itself.
constexpr double DRAIN_SECONDS = 45;
constexpr double STOP_MARGIN_SECONDS = 10;

// deploy/nginx.conf as shipped, with the host's list of instances beside it. Debian's nginx
// (1.22) cannot read compose's list ("resolve" came with 1.27.3): that one only compose's nginx
// reads. nginx opens its logs even to test, so they are in memory, not the host's.
TEST(ShippedFiles, NginxTakesTheConfiguration) {
    const auto run = RunTool(testsupport::InOwnMounts(
        {"sh", "-c",
         "mount -t tmpfs tmpfs /var/log/nginx && mount -t tmpfs tmpfs /var/lib/nginx && "
         "exec nginx -t -e stderr -c \"$0\"",
         (DEPLOY_DIR / "nginx.conf").string()}));
    EXPECT_TRUE(run.Succeeded()) << run.Output;
    EXPECT_THAT(run.Output, HasSubstr("test is successful"));
    EXPECT_THAT(run.Output, Not(HasSubstr("[warn]")));
}

// The unit as shipped, but for the binary (this build's in place of /usr/local/bin/cardbot).
TEST(ShippedFiles, SystemdTakesTheUnit) {
    const testsupport::TempDir dir;
    const std::string unit = testsupport::ReadFile(DEPLOY_DIR / "cardbot.service");
    ASSERT_THAT(unit, HasSubstr("\nExecStart=/usr/local/bin/cardbot\n"));
    const auto run = testsupport::VerifyUnit(unit, CARDBOT_BINARY, dir.Path());
    EXPECT_TRUE(run.Succeeded()) << run.Output;
    EXPECT_EQ(run.Output, "");
}

struct PromtoolCase {
    const char* Name;
    std::vector<std::string> Command;
};
using testsupport::PrintTo;

const PromtoolCase PROMTOOL_CASES[] = {
    {"CheckRules", {"promtool", "check", "rules", (DEPLOY_DIR / "prometheus/alerts.yml").string()}},
    // The scrape configuration, and the rule files it names, as Prometheus will load them.
    {"CheckConfig",
     {"promtool", "check", "config", (DEPLOY_DIR / "prometheus/prometheus.yml").string()}},
    // Each rule against the series of a bot in trouble and of one that is fine.
    {"TestRules",
     {"promtool", "test", "rules",
      (testsupport::SOURCE_DIR / "tests/deploy/alerts_test.yml").string()}},
};

class Promtool : public testing::TestWithParam<PromtoolCase> {};

TEST_P(Promtool, Passes) {
    const auto run = RunTool(GetParam().Command);
    EXPECT_TRUE(run.Succeeded()) << run.Output;
    EXPECT_THAT(run.Output, Not(HasSubstr("WARNING")));
}

INSTANTIATE_TEST_SUITE_P(AlertsAndScraping, Promtool, testing::ValuesIn(PROMTOOL_CASES),
                         testsupport::CaseName());

// deploy/ copied whole, the env template as the operator's cardbot.env (compose refuses to start
// without it) and the repository's root as the build context, which docker-compose also checks:
// docker-compose's own reading of the file, normalised, as JSON.
class ComposeFile : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root_.Path() / "deploy");
        fs::copy(DEPLOY_DIR, root_.Path() / "deploy", fs::copy_options::recursive);
        fs::copy_file(DEPLOY_DIR / "cardbot.env.example", deploy() / "cardbot.env");
        // Its warnings (a variable the file names that is not set, say) go to standard error.
        const auto run = RunTool({"sh", "-c", "exec docker-compose -f \"$0\" config > \"$1\"",
                                  (deploy() / "compose.yaml").string(),
                                  (root_.Path() / "config.yaml").string()});
        ASSERT_TRUE(run.Succeeded()) << run.Output;
        EXPECT_EQ(run.Output, "");
        std::string why;
        config_ = testsupport::ReadYaml(root_.Path() / "config.yaml", &why);
        ASSERT_TRUE(config_.is_object()) << why;
    }

    fs::path deploy() const { return root_.Path() / "deploy"; }
    const json::object& services() const { return config_.at("services").as_object(); }
    const json::object& service(std::string_view name) const {
        return services().at(name).as_object();
    }
    std::set<std::string> networks(std::string_view name) const {
        std::set<std::string> out;
        for (const auto& [network, settings] : service(name).at("networks").as_object()) {
            out.insert(std::string(network));
        }
        return out;
    }

    testsupport::TempDir root_;
    json::value config_;
};

// A bind mount whose source is missing is made as an empty folder by Docker, and nginx or
// Prometheus then fails on a folder where its file should be.
TEST_F(ComposeFile, EveryMountedFileIsShipped) {
    int mounts = 0;
    for (const auto& [name, settings] : services()) {
        const auto* volumes = settings.as_object().if_contains("volumes");
        if (!volumes) continue;
        for (const auto& volume : volumes->as_array()) {
            const std::string spec(volume.as_string());
            const std::string source = spec.substr(0, spec.find(':'));
            if (source.front() != '/') continue;  // a named volume
            ++mounts;
            EXPECT_TRUE(source.starts_with(deploy().string() + "/")) << name << ": " << spec;
            EXPECT_TRUE(fs::is_regular_file(source)) << name << ": " << spec;
        }
    }
    EXPECT_GE(mounts, 4);  // nginx's two files, Prometheus's two
}

// The replicas keep the card index in one named volume at the bot's default folder: apart, each
// would download Scryfall's files on its own, and a new container all over again.
TEST_F(ComposeFile, TheReplicasShareOneCardIndexFolder) {
    const auto& bot = service("bot");
    ASSERT_TRUE(bot.contains("volumes"));
    std::vector<std::string> specs;
    for (const auto& volume : bot.at("volumes").as_array()) {
        specs.emplace_back(volume.as_string());
    }
    ASSERT_EQ(specs.size(), 1u);
    const std::string source = specs[0].substr(0, specs[0].find(':'));
    EXPECT_EQ(specs[0].substr(source.size()), ":/var/lib/cardbot:rw") << specs[0];
    EXPECT_TRUE(config_.at("volumes").as_object().contains(source)) << specs[0];
    EXPECT_FALSE(bot.at("environment").as_object().contains("CARDBOT_DATA_DIR"));
}

// Only nginx takes connections from the world; Prometheus's page is on the host's loopback, and
// the bot's ports (the callback, the admin listener) and Redis are published nowhere.
TEST_F(ComposeFile, OnlyNginxIsPublishedBeyondTheHost) {
    for (const auto& [name, settings] : services()) {
        const auto* ports = settings.as_object().if_contains("ports");
        if (!ports) continue;
        for (const auto& port : ports->as_array()) {
            if (name == "nginx") continue;
            // Normalised either as "ip:published:target/proto" or as an object.
            const bool loopback = port.is_string()
                                      ? std::string_view(port.as_string()).starts_with("127.0.0.1:")
                                      : port.as_object().contains("host_ip") &&
                                            port.at("host_ip").as_string() == "127.0.0.1";
            EXPECT_TRUE(loopback) << name << " publishes " << json::serialize(port);
        }
    }
    EXPECT_FALSE(service("bot").contains("ports"));
    EXPECT_FALSE(service("redis").contains("ports"));
}

// Prometheus reaches every replica's admin listener: the listener takes the container's
// addresses (not its loopback, where no scraper gets), on the port the scrape configuration
// names, over a network without a way out that nginx, the public entry, is not on.
TEST_F(ComposeFile, PrometheusReachesTheAdminListenerOverTheInternalNetwork) {
    const auto& env = service("bot").at("environment").as_object();
    const std::string admin(env.at("CARDBOT_ADMIN_LISTEN").as_string());
    EXPECT_EQ(admin, ":9180");

    std::string why;
    const auto scrape = testsupport::ReadYaml(deploy() / "prometheus/prometheus.yml", &why);
    ASSERT_TRUE(scrape.is_object()) << why;
    const auto& job = scrape.at("scrape_configs").at(0).as_object();
    EXPECT_EQ(job.at("job_name").as_string(), "cardbot");  // the job the alert rules select
    const auto& discovery = job.at("dns_sd_configs").at(0).as_object();
    EXPECT_EQ(discovery.at("names").at(0).as_string(), "bot");
    EXPECT_EQ(":" + std::to_string(discovery.at("port").to_number<int>()), admin);

    std::set<std::string> shared;
    for (const auto& network : networks("bot")) {
        if (networks("prometheus").contains(network)) shared.insert(network);
    }
    ASSERT_EQ(shared.size(), 1u);
    const auto& internal = config_.at("networks").at(*shared.begin()).as_object();
    EXPECT_TRUE(internal.contains("internal") && internal.at("internal").as_bool());
    EXPECT_FALSE(networks("nginx").contains(*shared.begin()));
}

// Docker keeps a container's output until the container is removed, unless told otherwise.
TEST_F(ComposeFile, EveryServiceRotatesItsLog) {
    for (const auto& [name, settings] : services()) {
        const auto* logging = settings.as_object().if_contains("logging");
        ASSERT_TRUE(logging) << name;
        EXPECT_TRUE(logging->at("options").as_object().contains("max-size")) << name;
    }
}

// A stop bound shorter than the drain kills the bot while the replies it accepted are still
// going out; those messages are then lost, as VK got "ok" for them.
TEST_F(ComposeFile, StopBoundsOutlastTheDrain) {
    const auto grace = testsupport::DurationSeconds(
        std::string_view(service("bot").at("stop_grace_period").as_string()));
    ASSERT_TRUE(grace);
    EXPECT_GE(*grace, DRAIN_SECONDS + STOP_MARGIN_SECONDS) << "compose's stop_grace_period";

    std::smatch match;
    const std::string unit = testsupport::ReadFile(DEPLOY_DIR / "cardbot.service");
    ASSERT_TRUE(std::regex_search(unit, match, std::regex("\nTimeoutStopSec=([^\n]+)\n")));
    const auto timeout = testsupport::DurationSeconds(match[1].str());
    ASSERT_TRUE(timeout) << match[1];
    EXPECT_GE(*timeout, DRAIN_SECONDS + STOP_MARGIN_SECONDS) << "systemd's TimeoutStopSec";
}

}  // namespace
