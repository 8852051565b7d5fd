#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The environment variables `names` for one test: cleared when it starts, set or cleared by the
// test as it likes, and put back as they were when it ends, so that neither what the test run
// was started with nor what one test leaves behind reaches another test.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& name : names_) {
            if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
            ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (const auto& name : names_) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

private:
    std::vector<std::string> names_;
    std::map<std::string, std::string> saved_;
};

}  // namespace testsupport
