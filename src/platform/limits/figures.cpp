/*
 * Registers four series per limit, labelled with the limit's name, whose callbacks ask the limiter
 * for fresh figures instead of storing numbers. Each callback takes its own snapshot under the
 * limiter's lock, so a turn given between two reads can show in one series and not yet in another.
 */
#include "platform/limits/figures.hpp"

#include <chrono>
#include <cstddef>

#include "platform/metrics/registry.hpp"

namespace platform::limits {

namespace {

// The figures of the limit at `index`, read anew at each scrape.
LimitFigures figuresOf(const Limiter& limiter, std::size_t index) {
    auto all = limiter.Figures();
    // Moves out of a local snapshot, so the limiter's own state is untouched; an index past the
    // end gives default figures.
    return index < all.size() ? std::move(all[index]) : LimitFigures{};
}

}  // namespace

void ExposeFigures(const Limiter& limiter, metrics::Scope& scope) {
    // Used for the names and the count only; position i keeps meaning the same limit because the
    // limiter's list is fixed at construction.
    const auto limits = limiter.Figures();
    for (std::size_t i = 0; i < limits.size(); ++i) {
        const metrics::Labels labels{{"limit", limits[i].Name}};
        scope.CounterFunction(
            "cardbot_limit_turns_total", "Turns given by a rate limit.",
            [&limiter, i] { return static_cast<double>(figuresOf(limiter, i).Turns); }, labels);
        scope.CounterFunction(
            "cardbot_limit_wait_seconds_total", "Time the turns of a rate limit waited, together.",
            [&limiter, i] {
                // Converts clock ticks to fractional seconds: 1500 ms reads as 1.5.
                return std::chrono::duration<double>(figuresOf(limiter, i).Waited).count();
            },
            labels);
        scope.Gauge(
            "cardbot_limit_queued", "Turns waiting at a rate limit now.",
            [&limiter, i] { return static_cast<double>(figuresOf(limiter, i).Queued); }, labels);
        scope.Gauge(
            "cardbot_limit_pace_seconds",
            "The least time between two turns of a rate limit now: its interval, or longer while "
            "it is slowed after the far end refused turns for coming too fast.",
            [&limiter, i] {
                return std::chrono::duration<double>(figuresOf(limiter, i).Pace).count();
            },
            labels);
    }
}

}  // namespace platform::limits
