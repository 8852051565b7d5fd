#include "platform/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace metrics = platform::metrics;

// The lines of `family` in a scrape, in order.
std::vector<std::string> linesOf(const std::string& page, const std::string& family) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < page.size();) {
        const std::size_t end = page.find('\n', at);
        const std::string line = page.substr(at, end - at);
        at = end + 1;
        // In "# HELP name ..." and "# TYPE name ..." the space after the keyword is at index 6, so
        // the name starts at 7. A sample line starts with its name at 0.
        const std::size_t nameAt = line.starts_with("# ") ? line.find(' ', 2) + 1 : 0;
        // The character after the name must end it or begin a suffix: for test_level, "test_level
        // 2" matches and "test_levels 2" does not. Allowing '_' lets a histogram's _bucket, _sum
        // and _count lines through.
        if (line.compare(nameAt, family.size(), family) == 0 &&
            (line.size() == nameAt + family.size() ||
             std::string_view(" {_").find(line[nameAt + family.size()]) != std::string::npos)) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(Metrics, CountsOfEveryThreadAreSummedAlsoAfterTheyEnd) {
    // Static, so that the capture-less thread lambdas below can use it. Both counters share one
    // family, told apart by label, so HELP and TYPE are expected once.
    static const metrics::Counter ok("test_threads_total", "Counted by many threads.",
                                     {{"result", "ok"}});
    static const metrics::Counter failed("test_threads_total", "Counted by many threads.",
                                         {{"result", "failed"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) ok.Add();
            failed.Add(3);
        });
    }
    // Joined before any value is read, so every Add has finished.
    for (auto& thread : threads) thread.join();
    // New threads count on top of the blocks the ended ones left.
    std::thread([] { ok.Add(5); }).join();
    // 8 threads * 1000 + 5 from the late thread; the failed count is 8 * 3 = 24.
    EXPECT_EQ(ok.Value(), 8005u);
    EXPECT_EQ(failed.Value(), 24u);
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_threads_total"),
              (std::vector<std::string>{
                  "# HELP test_threads_total Counted by many threads.",
                  "# TYPE test_threads_total counter",
                  "test_threads_total{result=\"ok\"} 8005",
                  "test_threads_total{result=\"failed\"} 24",
              }));
}

TEST(Metrics, HistogramBucketsAreCumulative) {
    static constexpr double BOUNDS[] = {0.1, 1};
    static const metrics::Histogram latency("test_latency_seconds", "A latency.", BOUNDS,
                                            {{"service", "vk"}});
    latency.Observe(0.05);
    latency.Observe(0.1);  // a bound is inclusive
    latency.Observe(0.5);
    latency.Observe(7);
    // Each bucket also counts the smaller ones: 0.05 and 0.1 give 2 up to 0.1, 0.5 makes 3 up to
    // 1, and 7 exceeds both bounds, so only +Inf reaches 4. The sum is 0.05 + 0.1 + 0.5 + 7 =
    // 7.65.
    EXPECT_EQ(latency.Count(), 4u);
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_latency_seconds"),
              (std::vector<std::string>{
                  "# HELP test_latency_seconds A latency.",
                  "# TYPE test_latency_seconds histogram",
                  "test_latency_seconds_bucket{service=\"vk\",le=\"0.1\"} 2",
                  "test_latency_seconds_bucket{service=\"vk\",le=\"1\"} 3",
                  "test_latency_seconds_bucket{service=\"vk\",le=\"+Inf\"} 4",
                  "test_latency_seconds_sum{service=\"vk\"} 7.65",
                  "test_latency_seconds_count{service=\"vk\"} 4",
              }));
}

TEST(Metrics, LabelValuesAndHelpAreEscaped) {
    // The label value holds a quote, a backslash and a real line feed, and all three must come out
    // escaped. A raw line feed would split the entry into two lines of the page.
    static const metrics::Counter odd("test_escaped_total", "Help with \\ and\na line feed.",
                                      {{"value", "a\"b\\c\nd"}});
    odd.Add();
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_escaped_total"),
              (std::vector<std::string>{
                  "# HELP test_escaped_total Help with \\\\ and\\na line feed.",
                  "# TYPE test_escaped_total counter",
                  "test_escaped_total{value=\"a\\\"b\\\\c\\nd\"} 1",
              }));
}

TEST(Metrics, GaugesAreReadWhenScraped) {
    // Static because the registered function reads it during later scrapes, not at registration.
    static double level = 1.5;
    metrics::Gauge("test_level", "A level read on demand.", [] { return level; });
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_level").back(), "test_level 1.5");
    // Changed without touching the gauge: the next scrape must show 2, so the value cannot have
    // been stored from the first.
    level = 2;
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_level").back(), "test_level 2");
    // A function may read a counter of its own, as a component's figure derived from one does.
    static const metrics::Counter source("test_source_total", "Counted.");
    source.Add(7);
    metrics::CounterFunction("test_kept_total", "A total kept elsewhere.",
                             [] { return static_cast<double>(source.Value()); },
                             {{"limit", "vk-send"}});
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_kept_total"),
              (std::vector<std::string>{
                  "# HELP test_kept_total A total kept elsewhere.",
                  "# TYPE test_kept_total counter",
                  "test_kept_total{limit=\"vk-send\"} 7",
              }));
}

// A bot that a test builds and destroys takes its figures off the page with it: a series read
// from a destroyed limiter would read freed memory at the next scrape.
TEST(Metrics, AScopesSeriesLeaveThePageWithIt) {
    static const metrics::Counter kept("test_scoped_total", "Counted for good.", {{"of", "all"}});
    kept.Add();
    auto scope = std::make_unique<metrics::Scope>();
    scope->CounterFunction("test_scoped_total", "Counted for good.", [] { return 4.0; },
                           {{"of", "scope"}});
    scope->Gauge("test_scoped_level", "A level of the scope's.", [] { return 2.0; });
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_scoped_total"),
              (std::vector<std::string>{
                  "# HELP test_scoped_total Counted for good.", "# TYPE test_scoped_total counter",
                  "test_scoped_total{of=\"all\"} 1", "test_scoped_total{of=\"scope\"} 4"}));
    scope.reset();
    const std::string page = metrics::Scrape();
    EXPECT_EQ(linesOf(page, "test_scoped_total").back(), "test_scoped_total{of=\"all\"} 1");
    EXPECT_EQ(linesOf(page, "test_scoped_level").size(), 2u) << "only its HELP and TYPE";

    // A scope made later registers the same series again, once.
    metrics::Scope again;
    again.Gauge("test_scoped_level", "A level of the scope's.", [] { return 3.0; });
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_scoped_level").back(), "test_scoped_level 3");
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_scoped_level").size(), 3u);
}

// Destroying a scope while a scrape reads one of its series waits for that read: the read
// never runs on what the scope's owner has destroyed after it.
TEST(Metrics, DestroyingAScopeWaitsForTheScrapeThatReadsIt) {
    auto scope = std::make_unique<metrics::Scope>();
    std::atomic<bool> ownerGone{false};
    std::atomic<bool> readWhileGone{false};
    std::promise<void> reading;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    scope->Gauge("test_scoped_slow", "Read slowly.", [&] {
        reading.set_value();
        released.wait();
        if (ownerGone.load()) readWhileGone = true;
        return 1.0;
    });
    std::thread scraper([] { metrics::Scrape(); });
    reading.get_future().wait();
    std::atomic<bool> destroying{false};
    std::thread owner([&] {
        destroying = true;
        scope.reset();
        ownerGone = true;
    });
    while (!destroying.load()) std::this_thread::yield();
    release.set_value();
    scraper.join();
    owner.join();
    EXPECT_FALSE(readWhileGone.load());
    EXPECT_EQ(linesOf(metrics::Scrape(), "test_scoped_slow").size(), 2u);
}

// The process's figures under the names every client library gives them, each plausible against
// the others: a reading of the wrong /proc field shows here.
TEST(Metrics, ProcessFiguresHaveTheStandardNames) {
    metrics::Scope process;
    metrics::RegisterProcessGauges(process);
    const std::string page = metrics::Scrape();
    const auto value = [&](const std::string& family) {
        const auto lines = linesOf(page, family);
        EXPECT_EQ(lines.size(), 3u) << family;  // HELP, TYPE and the sample
        return lines.empty() ? -1 : std::stod(lines.back().substr(family.size() + 1));
    };
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(value("process_resident_memory_bytes"), 0);
    EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
    EXPECT_GT(value("process_open_fds"), 2);  // the standard streams at least
    EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
    EXPECT_GT(value("process_cpu_seconds_total"), 0);
    // Not later than now, nor from another day (the end-to-end test holds it to the launch).
    const double started = value("process_start_time_seconds");
    EXPECT_LE(started, now);
    EXPECT_GT(started, now - 24 * 3600);
    EXPECT_NE(page.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

// promtool, Prometheus's own checker, reads the page as a Prometheus server would and lints it.
TEST(Metrics, PromtoolAcceptsThePage) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool not installed (Debian package prometheus; scripts/install-deps)";
    }
    static constexpr double BOUNDS[] = {0.5};
    static const metrics::Counter events("test_promtool_events_total", "Events seen.",
                                         {{"type", "message_new"}});
    static const metrics::Histogram wait("test_promtool_wait_seconds", "Waits.", BOUNDS);
    events.Add(2);
    wait.Observe(0.25);
    metrics::Scope process;
    metrics::RegisterProcessGauges(process);
    const std::string page = metrics::Scrape();
    std::FILE* check = ::popen("promtool check metrics 2>&1", "w");
    ASSERT_NE(check, nullptr);
    std::fwrite(page.data(), 1, page.size(), check);
    const int status = ::pclose(check);
    EXPECT_EQ(status, 0) << page;
}

}  // namespace
