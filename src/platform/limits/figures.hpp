#pragma once

#include "platform/limits/limiter.hpp"

namespace platform::limits {

// Puts each limit of `limiter` on the metrics page: cardbot_limit_turns_total{limit},
// cardbot_limit_wait_seconds_total{limit} (the time its turns waited, together) and the gauge
// cardbot_limit_queued{limit} (turns waiting now). Read from Figures() when the page is scraped;
// `limiter` must live as long as the process serves. Call once per limiter, before serving.
void ExposeFigures(const Limiter& limiter);

}  // namespace platform::limits
