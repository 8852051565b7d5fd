#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

class Exchange;

// A handler runs synchronously on the connection's event loop: it must not block. Work that
// waits goes to a background task (Exchange::Spawn).
using Handler = std::function<void(Exchange&)>;

struct Route {
    std::string Method;       // exactly as requests must send it, e.g. "POST"
    std::string Path;         // absolute and cleaned, e.g. "/callback/message"
    std::string HandlerName;  // for the start-up messages
    Handler Handle;
};

// Routes by method and cleaned path, exactly and case-sensitively. Filled before serving and
// only read afterwards, from every loop thread, without locks.
class Router {
public:
    // Registers `handler` for `method` and `relativePath` under the root "/" (cleaned).
    const Route& Add(std::string method, std::string_view relativePath, std::string handlerName,
                     Handler handler);

    const Route* Find(std::string_view method, std::string_view cleanPath) const noexcept;

    // The route of the same method whose path differs from `cleanPath` only by one trailing
    // "/", or null.
    const Route* FindTrailingSlash(std::string_view method,
                                   std::string_view cleanPath) const noexcept;

    const std::vector<Route>& Routes() const noexcept { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace platform::http
