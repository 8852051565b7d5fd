#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace platform {

// The project's own failures. Closed on purpose: callers turn every failure into an empty value,
// so the codes only need to tell operators and tests what went wrong, not steer recovery.
enum class Errc {
    Transport = 1,  // connecting, sending or receiving failed; a refused URL; too many redirects
    Timeout,        // a deadline passed before the work was done
    TooLarge,       // a body beyond its bound
    Parse,          // outside input that does not have the expected form
    NotFound,       // what was asked for is absent (no such card, no "$" in a price text)
    Redis,          // the Redis server answered with an error reply
    Exhausted,      // memory, descriptors or another resource of this process ran out
};

const boost::system::error_category& ErrorCategory() noexcept;

// Found by argument-dependent lookup, so `boost::system::error_code ec = Errc::Timeout;` works.
boost::system::error_code make_error_code(Errc e) noexcept;

template <class T>
using Result = boost::system::result<T>;

}  // namespace platform

template <>
struct boost::system::is_error_code_enum<platform::Errc> : std::true_type {};
