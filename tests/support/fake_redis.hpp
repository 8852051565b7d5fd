#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace testsupport {

// A TCP peer on 127.0.0.1 (a free port) that stands where a Redis server would, records every
// byte that each accepted connection sends and, after each complete RESP command it received,
// writes `answer`. An empty answer makes it a server that accepts and never answers. It runs on
// the test's own io_context.
class FakeRedis {
public:
    FakeRedis(const boost::asio::any_io_executor& executor, std::string answer);
    ~FakeRedis();
    FakeRedis(const FakeRedis&) = delete;
    FakeRedis& operator=(const FakeRedis&) = delete;

    std::uint16_t Port() const;
    std::size_t Accepted() const;
    // What connection `index` (0 = the first accepted) sent, and whether its peer has closed it.
    std::string Received(std::size_t index) const;
    bool ClosedByPeer(std::size_t index) const;

    struct State;  // shared with the serving coroutines, which may outlive the fake

private:
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
