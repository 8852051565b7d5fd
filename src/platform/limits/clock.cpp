#include "platform/limits/clock.hpp"

namespace platform::limits {

namespace {

class Steady final : public Clock {
public:
    time_point Now() const override { return std::chrono::steady_clock::now(); }
    void Arm(boost::asio::steady_timer& timer, time_point at) override { timer.expires_at(at); }
    void Disarm(boost::asio::steady_timer&) noexcept override {}
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
    // Never destroyed: turns may still read it while the process exits.
    static auto* const clock = new std::shared_ptr<Clock>(std::make_shared<Steady>());
    return *clock;
}

}  // namespace platform::limits
