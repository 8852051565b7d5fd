// The whole store page path against Gumbo's parse alone on the same bytes, and the path on
// pages made to exhaust it.
//   scraper_bench [benchmark flags]      timings, MB/s of each and the ratio of the two
//   scraper_bench --bounds               one run of each hostile page beside the ordinary ones,
//                                        with the parse's bounds on: what it gave, CPU and wall
//                                        time, and how far the resident set grew at its peak
//   scraper_bench --once whole|parse|read FILE
//                                        one run of one path, for instruction counts under
//                                        callgrind (bench/scraper-callgrind.sh); "read" only
//                                        reads the file, the baseline to subtract
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cardsinfo/hostile_pages.hpp"
#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/scgprices_internal.hpp"
#include "proc.hpp"
#include "support/read_file.hpp"

namespace {

const char* const PAGES[] = {"page-utf8.html", "page-cp1252.html"};

std::string pagePath(const char* name) { return std::string(CARDBOT_SCRAPER_PAGES "/") + name; }

// The page path as the scraper runs it: the body moves in, the offers come out.
std::size_t wholePath(const std::string& page) {
    auto offers = cardsinfo::ParseSCGPage(page, "");
    return offers ? offers->size() : 0;
}

// The same under callgrind, which runs some fifty times slower than the machine: the bounds
// work as ever (the timer is set, every block counted), only the CPU time allowed is an hour.
std::size_t wholePathUnderCallgrind(const std::string& page) {
    platform::html::ParseLimits limits;
    limits.MaxCpuTime = std::chrono::hours(1);
    auto offers = cardsinfo::detail::parsePage(page, "", limits);
    return offers ? offers->size() : 0;
}

// Gumbo alone, with the options the document uses (no error records).
void gumboParse(const std::string& page) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, page.data(), page.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&options, out);
}

void BM_WholePath(benchmark::State& state, const char* name) {
    const std::string page = testsupport::ReadFile(pagePath(name));
    if (page.empty()) return state.SkipWithError("no page: build the scraper_bench_pages target");
    std::size_t offers = 0;
    for (auto _ : state) offers = wholePath(page);
    state.counters["offers"] = static_cast<double>(offers);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

void BM_GumboParse(benchmark::State& state, const char* name) {
    const std::string page = testsupport::ReadFile(pagePath(name));
    if (page.empty()) return state.SkipWithError("no page: build the scraper_bench_pages target");
    for (auto _ : state) gumboParse(page);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

// Prints the table as usual, then each page's whole-path time over its parse-alone time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
            mbps_[run.benchmark_name()] = run.counters.count("bytes_per_second")
                                              ? run.counters.at("bytes_per_second").value / 1e6
                                              : 0;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* page : PAGES) {
            const std::string whole = std::string("BM_WholePath/") + page;
            const std::string parse = std::string("BM_GumboParse/") + page;
            if (!seconds_.count(whole) || !seconds_.count(parse)) continue;
            std::printf("%-18s whole path %7.1f MB/s, Gumbo parse alone %7.1f MB/s, ratio %.3f\n",
                        page, mbps_[whole], mbps_[parse], seconds_[whole] / seconds_[parse]);
        }
    }

private:
    std::map<std::string, double> seconds_, mbps_;
};

int once(std::string_view what, const char* file) {
    const std::string page = testsupport::ReadFile(file);
    if (page.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file);
        return 1;
    }
    if (what == "whole") {
        std::printf("%zu offers\n", wholePathUnderCallgrind(page));
    } else if (what == "parse") {
        gumboParse(page);
    } else if (what != "read") {
        std::fprintf(stderr, "--once whole|parse|read FILE\n");
        return 2;
    }
    return 0;
}

// ---- --bounds -------------------------------------------------------------------------------

struct BoundsPage {
    const char* Name;
    std::function<std::string()> Make;
};

int bounds() {
    const BoundsPage pages[] = {
        {"ordinary page-utf8.html", [] { return testsupport::ReadFile(pagePath(PAGES[0])); }},
        {"ordinary page-cp1252.html", [] { return testsupport::ReadFile(pagePath(PAGES[1])); }},
        {"formatting elements 4000x4000", [] { return testsupport::FormattingPage(); }},
        {"formatting elements 6500x6500", [] { return testsupport::FormattingPage(6500, 6500); }},
        {"nested rows 5000", [] { return testsupport::NestedRowsPage(5'000); }},
        {"nested rows 20000", [] { return testsupport::NestedRowsPage(20'000); }},
        {"nested rows 20000, no cells", [] { return testsupport::NestedRowsPage(20'000, "x"); }},
        {"nested rows 5000, 4 KiB name",
         [] {
             return testsupport::NestedRowsPage(
                 5'000, testsupport::InnermostOffer(std::string(4096, 'n')));
         }},
        {"nested divs 40000", [] { return testsupport::NestedDivsPage(40'000); }},
        {"one element, 40000 attributes", [] { return testsupport::ManyAttributesPage(40'000); }},
        {"text under 15000 divs", [] { return testsupport::DeepTextPage(15'000, 2'000'000); }},
    };
    std::printf("%-32s %9s  %-26s %8s %8s %10s\n", "page", "KB", "result", "CPU s", "wall s",
                "peak +MiB");
    for (const BoundsPage& page : pages) {
        std::string body = page.Make();
        if (body.empty()) {
            std::printf("%-32s (no page: build the scraper_bench_pages target)\n", page.Name);
            continue;
        }
        const std::size_t bytes = body.size();
        // Free memory of the page before goes back to the system, so that this page's peak
        // is its own rather than hidden in what malloc kept.
        ::malloc_trim(0);
        const testsupport::PeakGrowth growth;
        const double cpu0 = bench::CallingThreadCpu();
        const auto wall0 = std::chrono::steady_clock::now();
        const auto offers = cardsinfo::ParseSCGPage(std::move(body), "");
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = bench::CallingThreadCpu() - cpu0;
        const double grown = static_cast<double>(growth.Bytes()) / (1 << 20);
        const std::string result = offers ? std::to_string(offers->size()) + " offers"
                                          : "error: " + offers.error().message();
        std::printf("%-32s %9.1f  %-26s %8.3f %8.3f %10.1f\n", page.Name,
                    static_cast<double>(bytes) / 1000, result.c_str(), cpu, wall, grown);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--once") == 0) return once(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--bounds") == 0) return bounds();
    for (const char* page : PAGES) {
        benchmark::RegisterBenchmark((std::string("BM_WholePath/") + page).c_str(), BM_WholePath,
                                     page)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_GumboParse/") + page).c_str(), BM_GumboParse,
                                     page)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
