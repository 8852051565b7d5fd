#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// Moves the calling process into a network namespace of its own with the loopback interface up
// (127.0.0.1 and ::1), so that ports such as 80 and 6379 are free and private to the test and
// everything it starts: child processes and in-process servers made afterwards inherit it.
// `mounts`: also a mount namespace of its own, private from the host's, for bind mounts (a test
// CA bundle in place of the system one, for example).
// Must run before the process starts any thread. As root this is unshare(CLONE_NEWNET); without
// the privilege it falls back to a user namespace in which the test is root. Gives nothing on
// success, else why the namespace could not be made.
std::optional<std::string> EnterPrivateNetwork(bool mounts = false);

// A GoogleTest environment that enters the namespace before the first test. Register it once per
// test binary:  testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);
// and start each test with  SKIP_WITHOUT_PRIVATE_NETWORK();
class PrivateNetwork : public testing::Environment {
public:
    explicit PrivateNetwork(bool mounts = false) : mounts_(mounts) {}
    void SetUp() override;
    // Why the namespace is missing, once SetUp has run; nothing when the test has it.
    static const std::optional<std::string>& Problem();

private:
    bool mounts_;
};

}  // namespace testsupport

#define SKIP_WITHOUT_PRIVATE_NETWORK()                                                       \
    do {                                                                                     \
        if (const auto& problem = ::testsupport::PrivateNetwork::Problem()) {                \
            GTEST_SKIP() << "needs a private network namespace (run as root, or allow user " \
                            "namespaces): "                                                  \
                         << *problem;                                                        \
        }                                                                                    \
    } while (false)
