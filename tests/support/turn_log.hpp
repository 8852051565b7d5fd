#pragma once
// Test support for pacing: the turns a limiter gave, recorded from any thread and read back in
// the order of their times, so that a test can check their spacing whoever took them.
// Header-only. `Given` is the test's own record of a turn, with the time it was given as `At`.

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

template <class Given>
class TurnLog {
public:
    void Add(Given given) {
        std::lock_guard lock(mutex_);
        turns_.push_back(std::move(given));
    }

    // By time; turns given at the same moment in the order they were added.
    std::vector<Given> Turns() const {
        std::lock_guard lock(mutex_);
        auto sorted = turns_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Given& a, const Given& b) { return a.At < b.At; });
        return sorted;
    }

    // Those for which `keep` holds, by time.
    template <class Keep>
    std::vector<Given> Turns(Keep keep) const {
        auto all = Turns();
        std::erase_if(all, [&](const Given& turn) { return !keep(turn); });
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Given> turns_;
};

}  // namespace testsupport
