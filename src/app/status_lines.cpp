/*
 * Puts facts gathered elsewhere into words and returns the text; writing it out is left to the
 * caller. The start line drops the commit when it is unknown but still names a listener that is
 * off. The stop line joins two independent parts, the cause of the stop and the count of abandoned
 * searches, so any cause can go with any count.
 */
#include "app/status_lines.hpp"

#include <csignal>

namespace app {

namespace {

// Enough of a commit to find it, as git abbreviates it in a large repository.
constexpr std::size_t COMMIT_SHOWN = 12;

// A signal other than these two is given by number, so 3 reads "signal 3".
std::string signalName(int signal) {
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGINT) return "SIGINT";
    return "signal " + std::to_string(signal);
}

}  // namespace

std::string_view PriceSourcesName(cardsinfo::PriceSources prices) noexcept {
    switch (prices) {
        case cardsinfo::PriceSources::Store:
            return "store";
        case cardsinfo::PriceSources::Scryfall:
            return "scryfall";
        case cardsinfo::PriceSources::StoreThenScryfall:
            return "store,scryfall";
    }
    // Reached only by a value that is none of the enumerators; it reads as the default source.
    return "store";
}

std::string StartLine(const StartFacts& facts) {
    std::string line = "serving ";
    line.append(facts.Version);
    if (!facts.Commit.empty()) {
        // substr stops at the end of the text, so a commit shorter than 12 characters is shown
        // whole.
        line.append(" (commit ").append(facts.Commit.substr(0, COMMIT_SHOWN)).append(")");
    }
    line.append(" in ").append(platform::http::ModeName(facts.Mode)).append(" mode: ");
    line.append("callback listener ").append(facts.Callback ? facts.Callback->Text() : "off");
    line.append(", admin listener ").append(facts.Admin ? facts.Admin->Text() : "off");
    line.append(", intake ").append(facts.Intake);
    line.append(", prices ").append(PriceSourcesName(facts.Prices));
    line.append(", redis ").append(facts.Redis);
    return line;
}

std::string StopLine(const StopFacts& facts) {
    using Kind = platform::http::StopCause::Kind;
    std::string line = "stopped";
    switch (facts.Cause.What) {
        case Kind::Signal:
            line.append(" after ").append(signalName(facts.Cause.Signal));
            break;
        case Kind::AcceptFailure:
            line.append(" after accepting failed (")
                .append(facts.Cause.Failure.message())
                .append(")");
            break;
        case Kind::Requested:
            line.append(" after a stop request");
            break;
        // No known cause adds nothing: "stopped: every accepted search finished".
        case Kind::None:
            break;
    }
    if (facts.AbandonedSearches == 0) {
        line.append(": every accepted search finished");
    } else {
        // Picks singular or plural for the whole phrase, "its reply" or "their replies" included.
        const bool one = facts.AbandonedSearches == 1;
        line.append(": ")
            .append(std::to_string(facts.AbandonedSearches))
            .append(one ? " search in flight abandoned, its reply unsent"
                        : " searches in flight abandoned, their replies unsent");
    }
    return line;
}

}  // namespace app
