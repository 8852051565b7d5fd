#pragma once
// A gate that a fake's handler passes only once the test opens it: how a test holds the bot's
// requests to one outside service (each held request keeps one of the fake's threads).

#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
public:
    // Waits here until Open; counted in Waiting meanwhile and after.
    void Pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        opened_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // The passes begun so far, those let through included.
    int Waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace testsupport
