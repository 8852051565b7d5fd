/*
 * Keeps routes in a vector and searches it in the order they were added, so of two routes with the
 * same method and path the first wins. Add cleans its path with the same CleanPath that Respond
 * applies to a request's, which lets the lookups compare plain strings.
 */
#include "platform/http_server/router.hpp"

#include "platform/http_server/path.hpp"

namespace platform::http {

const Route& Router::Add(std::string method, std::string_view relativePath, std::string handlerName,
                         Handler handler) {
    std::string path;
    CleanPath(relativePath, path);
    routes_.push_back(
        Route{std::move(method), std::move(path), std::move(handlerName), std::move(handler)});
    // Refers into the vector: a later Add may reallocate it and leave this reference dangling.
    return routes_.back();
}

const Route* Router::Find(std::string_view method, std::string_view cleanPath) const noexcept {
    for (const Route& route : routes_) {
        if (route.Path == cleanPath && route.Method == method) return &route;
    }
    return nullptr;
}

const Route* Router::FindTrailingSlash(std::string_view method,
                                       std::string_view cleanPath) const noexcept {
    for (const Route& route : routes_) {
        if (route.Method != method) continue;
        const std::string_view path = route.Path;
        // The size test comes first and ensures that back() has a character to read: "/a/" (3)
        // against "/a" (2).
        const bool oneMore = cleanPath.size() == path.size() + 1 && cleanPath.back() == '/' &&
                             cleanPath.substr(0, path.size()) == path;
        const bool oneLess = path.size() == cleanPath.size() + 1 && path.back() == '/' &&
                             path.substr(0, cleanPath.size()) == cleanPath;
        if (oneMore || oneLess) return &route;
    }
    return nullptr;
}

}  // namespace platform::http
