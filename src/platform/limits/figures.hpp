#pragma once

#include "platform/limits/limiter.hpp"
#include "platform/metrics/registry.hpp"

namespace platform::limits {

// Puts each limit of `limiter` on the metrics page for as long as `scope` lives:
// cardbot_limit_turns_total{limit}, cardbot_limit_wait_seconds_total{limit} (the time its turns
// waited, together) and the gauges cardbot_limit_queued{limit} (turns waiting now) and
// cardbot_limit_pace_seconds{limit} (the least time between turns now). Read from
// Figures() when the page is scraped; `limiter` must outlive `scope`. Once per limiter.
void ExposeFigures(const Limiter& limiter, metrics::Scope& scope);

}  // namespace platform::limits
