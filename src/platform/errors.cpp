/*
 * Turns the project's failure codes into Boost error codes: make_error_code pairs an enumerator's
 * number with the one shared category, which later maps that number back to text.
 */
#include "platform/errors.hpp"

#include <string>

namespace platform {
namespace {

// error_category's destructor is protected and non-virtual by Boost's design (categories are
// never deleted through a base pointer), which -Wnon-virtual-dtor cannot tell apart.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "cardbot"; }

    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
            case Errc::Transport:
                return "transport failure";
            case Errc::Timeout:
                return "timed out";
            case Errc::TooLarge:
                return "body too large";
            case Errc::Parse:
                return "malformed input";
            case Errc::NotFound:
                return "not found";
            case Errc::Redis:
                return "redis error reply";
            case Errc::Exhausted:
                return "resource exhausted";
        }
        // Reached by a number that is no enumerator, such as 0 or 8; the cast above is still
        // defined, since Errc's underlying type is int.
        return "unknown error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& ErrorCategory() noexcept {
    // One object for the process, built on first use: Boost compares categories by address, so a
    // second instance could make equal codes differ.
    static const Category category;
    return category;
}

boost::system::error_code make_error_code(Errc e) noexcept {
    // Errc::Timeout becomes value 2, whose message is "timed out"; enumerators start at 1 because
    // 0 would read as success.
    return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace platform
