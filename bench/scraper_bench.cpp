// The whole store page path against Gumbo's parse alone on the same bytes.
//   scraper_bench [benchmark flags]      timings, MB/s of each and the ratio of the two
//   scraper_bench --once whole|parse|read FILE
//                                        one run of one path, for instruction counts under
//                                        callgrind (bench/scraper-callgrind.sh); "read" only
//                                        reads the file, the baseline to subtract
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "cardsinfo/scgprices.hpp"
#include "support/read_file.hpp"

namespace {

const char* const PAGES[] = {"page-utf8.html", "page-cp1252.html"};

std::string pagePath(const char* name) { return std::string(CARDBOT_SCRAPER_PAGES "/") + name; }

// The page path as the scraper runs it: the body moves in, the offers come out.
std::size_t wholePath(const std::string& page) {
    auto offers = cardsinfo::ParseSCGPage(page, "");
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
        std::printf("%zu offers\n", wholePath(page));
    } else if (what == "parse") {
        gumboParse(page);
    } else if (what != "read") {
        std::fprintf(stderr, "--once whole|parse|read FILE\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--once") == 0) return once(argv[2], argv[3]);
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
