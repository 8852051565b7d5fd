#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace fakes {

struct ProxyOptions {
    // Off: a CONNECT opens a real TCP tunnel to its target (a FakeServer, say), bytes relayed
    // untouched. On: the proxy plays the target itself, with a TestCa leaf for the CONNECTed host
    // name, and answers what comes through the tunnel with its handler; so one proxy address can
    // stand for VK, Scryfall and the store at once (RecordedRequest::Header("Host") tells them
    // apart).
    bool TerminateTls = false;
    unsigned Threads = 1;
    bool Record = true;
};

// A forward proxy on 127.0.0.1, for http_proxy / https_proxy: CONNECT tunnels (each target
// recorded), and plain-HTTP requests in absolute form ("GET http://host/path"), which its handler
// answers (the default answers 200 "ok").
class FakeProxy {
public:
    explicit FakeProxy(ProxyOptions options = {}, Handler handler = nullptr);
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url() const;  // "http://127.0.0.1:PORT", the value for the proxy variables

    void SetHandler(Handler handler);

    std::vector<std::string> Connects() const;  // CONNECT targets ("host:port"), in order
    // The requests it answered itself: absolute-form ones, and those inside terminated tunnels.
    std::vector<RecordedRequest> Requests() const;
    std::uint64_t Connections() const;  // accepted from clients

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace fakes
