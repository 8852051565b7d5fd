// The deploy drill: three instances on one Redis behind a real nginx with the shipped
// configuration, with the durable queue (CARDBOT_QUEUE=redis) and shared pacing, against a VK
// that takes 20 calls in any second (its limit) and drops a message whose random_id it took
// before. DRILL_MESSAGES (1,000) messages from distinct peers, posted through nginx evenly over
// DRILL_SECONDS (50 s), as VK delivers them: what gets no "ok" is delivered again a second later.
// Meanwhile every instance is restarted in turn as a rolling deploy does it (SIGTERM, its drain,
// a new process on the same ports), and one is SIGKILLed between two of those restarts and
// started again at once, as a supervisor would. Counted at fake VK: the peers answered once,
// not at all (lost) and more than once (repeated), and the time from the first post to the last
// reply, which the killed instance's entries bound: another instance takes them over once they
// have been idle for the claim time (CARDBOT_CLAIM_IDLE, DRILL_CLAIM_IDLE here, 60 s as shipped).

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot/scenarios.hpp"
#include "bot/upstreams.hpp"
#include "e2e/real_peers.hpp"
#include "e2e/test_bot.hpp"
#include "support/loopback_http.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr std::size_t INSTANCES = 3;
constexpr std::uint16_t FIRST_PORT = 8081;        // instance i on FIRST_PORT + i
constexpr std::uint16_t FIRST_ADMIN_PORT = 9181;  // and its admin listener on FIRST_ADMIN_PORT + i
constexpr int VK_RATE = 20;
// Before VK delivers an event again that got no "ok" (VK's own schedule is longer; a short one
// shows the bot's side).
constexpr auto REDELIVERY = 1s;

std::string event(std::int64_t peer) {
    return R"({"group_id":)" + std::to_string(GROUP) + R"(,"type":"message_new","event_id":"d)" +
           std::to_string(peer) + R"(","v":"5.199","object":{"message":{"peer_id":)" +
           std::to_string(peer) + R"(,"text":")" + CARD + R"("},"client_info":{}},"secret":")" +
           SECRET + R"("})";
}

// One instance's settings: its ports, the durable queue, shared pacing, Scryfall's pace lifted
// (every message asks for the same card; the drill measures the intake), VK's at its limit.
testsupport::BotSettings instanceSettings(const std::string& proxyUrl, std::size_t i,
                                          int claimIdle) {
    auto settings = BenchBotSettings(
        proxyUrl,
        {"CARDBOT_LISTEN=:" + std::to_string(FIRST_PORT + i),
         "CARDBOT_ADMIN_LISTEN=127.0.0.1:" + std::to_string(FIRST_ADMIN_PORT + i),
         "CARDBOT_QUEUE=redis", "CARDBOT_CLAIM_IDLE=" + std::to_string(claimIdle),
         "CARDBOT_SHARED_PACING=on", "CARDBOT_SCRYFALL_INTERVAL_MS=0",
         "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0", "CARDBOT_VK_RATE=" + std::to_string(VK_RATE)});
    settings.Port = static_cast<std::uint16_t>(FIRST_PORT + i);
    return settings;
}

// Posts each message through nginx at its time, as VK would, and delivers again a second later
// what got no "ok". On a thread of its own.
class Deliveries {
public:
    Deliveries(std::int64_t peerBase, int messages, Clock::duration over)
        : peerBase_(peerBase), messages_(messages), spacing_(over / messages) {}

    void Run(Clock::time_point start) {
        std::deque<std::pair<Clock::time_point, std::int64_t>> again;
        int next = 0;
        while (next < messages_ || !again.empty()) {
            const auto due = start + next * spacing_;
            if (next < messages_ && (again.empty() || due <= again.front().first)) {
                std::this_thread::sleep_until(due);
                deliver(peerBase_ + next, again);
                ++next;
            } else {
                std::this_thread::sleep_until(again.front().first);
                const std::int64_t peer = again.front().second;
                again.pop_front();
                ++redelivered_;
                deliver(peer, again);
            }
        }
    }

    int Refused() const { return refused_; }
    int Redelivered() const { return redelivered_; }

private:
    void deliver(std::int64_t peer, std::deque<std::pair<Clock::time_point, std::int64_t>>& again) {
        bool ok = false;
        try {
            testsupport::Connection c(testsupport::Nginx::PORT);
            c.Send(testsupport::Request("POST", "/callback/message", event(peer)));
            const auto reply = c.Read(false, 10s);
            ok = reply && reply->Status == 200 && reply->Body == "ok";
        } catch (const std::runtime_error&) {
        }
        if (!ok) {
            ++refused_;
            again.emplace_back(Clock::now() + REDELIVERY, peer);
        }
    }

    const std::int64_t peerBase_;
    const int messages_;
    const Clock::duration spacing_;
    int refused_ = 0;      // deliveries that got no "ok"
    int redelivered_ = 0;  // deliveries made again
};

// The three instances and what an operator does to them.
class Fleet {
public:
    Fleet(std::string proxyUrl, int claimIdle)
        : proxyUrl_(std::move(proxyUrl)), claimIdle_(claimIdle) {
        for (std::size_t i = 0; i < INSTANCES; ++i) start(i);
    }

    // SIGTERM, the drain, and a new process: how long the old one took to exit.
    double Restart(std::size_t i) {
        const auto signalled = Clock::now();
        bots_[i]->Child().Signal(SIGTERM);
        const auto status = bots_[i]->Child().Wait(120s);
        const double drained = Seconds(Clock::now() - signalled);
        if (!testsupport::ExitedWith(status, 0)) {
            std::lock_guard lock(mutex_);
            errors_ += "instance " + std::to_string(i) + " did not exit 0 after SIGTERM\n";
        }
        keepErrors(i);
        start(i);
        return drained;
    }
    void KillAndRestart(std::size_t i) {
        bots_[i]->Child().Signal(SIGKILL);
        bots_[i]->Child().Wait(10s);
        keepErrors(i);
        start(i);
    }
    double Claimed() const {
        double claimed = 0;
        for (std::size_t i = 0; i < INSTANCES; ++i) {
            claimed += std::max(
                0.0, testsupport::ScrapedValue(static_cast<std::uint16_t>(FIRST_ADMIN_PORT + i),
                                               "cardbot_queue_claimed_total"));
        }
        return claimed;
    }
    std::string Errors() {
        for (std::size_t i = 0; i < INSTANCES; ++i) keepErrors(i);
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    void start(std::size_t i) {
        bots_[i] =
            std::make_unique<testsupport::BotProcess>(instanceSettings(proxyUrl_, i, claimIdle_));
    }
    // What an instance wrote beside its start line and a stop that finished everything: the
    // drill expects those.
    void keepErrors(std::size_t i) {
        std::string kept;
        std::istringstream lines(bots_[i]->Errors());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("cardbot: serving ") ||
                line == "cardbot: stopped after SIGTERM: every accepted search finished") {
                continue;
            }
            kept.append(line).append("\n");
        }
        std::lock_guard lock(mutex_);
        errors_ += kept;
    }

    const std::string proxyUrl_;
    const int claimIdle_;
    std::array<std::unique_ptr<testsupport::BotProcess>, INSTANCES> bots_;
    std::mutex mutex_;
    std::string errors_;  // of the processes gone
};

}  // namespace

DrillFigures Drill(const Settings& s) {
    DrillFigures f;
    f.Messages = s.DrillMessages;
    f.Seconds = s.DrillSeconds;
    f.ClaimIdle = s.DrillClaimIdle;
    testsupport::PacedVk vk(VK_RATE);
    Upstreams up(0);
    up.PacedVk = &vk;
    LoadProxy proxy(8, up);
    FlushRedis();
    Fleet fleet(proxy.Url(), s.DrillClaimIdle);
    std::vector<std::string> upstreams;
    for (std::size_t i = 0; i < INSTANCES; ++i)
        upstreams.push_back("127.0.0.1:" + std::to_string(FIRST_PORT + i));
    testsupport::Nginx nginx(upstreams);

    Deliveries deliveries(DRILL_PEERS, s.DrillMessages, std::chrono::seconds(s.DrillSeconds));
    const auto began = Clock::now();
    std::thread poster([&] { deliveries.Run(began); });
    // The operator: a rolling restart from a tenth of the run on, each instance once the one
    // before is back, and a SIGKILL of the last one between the first two restarts.
    const auto at = [&](double share) {
        std::this_thread::sleep_until(began + std::chrono::duration_cast<Clock::duration>(
                                                  share * std::chrono::seconds(s.DrillSeconds)));
    };
    at(0.1);
    f.Drains.push_back(fleet.Restart(0));
    at(0.3);
    f.KilledAt = Seconds(Clock::now() - began);
    fleet.KillAndRestart(2);
    at(0.4);
    f.Drains.push_back(fleet.Restart(1));
    f.Drains.push_back(fleet.Restart(2));
    poster.join();
    f.PostedIn = Seconds(Clock::now() - began);
    f.Refused = deliveries.Refused();
    f.Redelivered = deliveries.Redelivered();

    // The killed instance's entries wait for the claim time, and a claim comes every quarter of
    // it: a generous bound beyond both.
    const auto bound = std::chrono::seconds(2 * s.DrillClaimIdle + 120);
    f.AllArrived =
        Eventually([&] { return vk.Taken().size() >= static_cast<std::size_t>(s.DrillMessages); },
                   bound, 20ms);
    std::this_thread::sleep_for(3s);  // late repeats, and resends still on their way
    const auto taken = vk.Taken();
    for (std::int64_t i = 0; i < s.DrillMessages; ++i) {
        const auto it = taken.find(DRILL_PEERS + i);
        if (it == taken.end()) {
            ++f.Lost;
        } else if (it->second.size() > 1) {
            ++f.Repeated;
        } else {
            ++f.Once;
        }
    }
    auto calls = vk.Calls();
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    for (const auto& call : calls) {
        if (!call.Refused) f.LastReply = Seconds(call.At - began);
    }
    f.Calls = calls.size();
    f.Claimed = fleet.Claimed();
    f.BotErrors = fleet.Errors();
    return f;
}

Table TableOf(const DrillFigures& f) {
    Table t;
    t.Title = "deploy drill: 3 instances behind nginx with CARDBOT_QUEUE=redis, " +
              std::to_string(f.Messages) + " messages over " + std::to_string(f.Seconds) +
              " s, a rolling restart of all three and one SIGKILL; fake VK takes " +
              std::to_string(VK_RATE) + " calls a second";
    std::string drains;
    for (const double d : f.Drains) drains += (drains.empty() ? "" : ", ") + Fixed(d, 1) + " s";
    t.Rows = {
        {"answered once", std::to_string(f.Once), "",
         "of " + std::to_string(f.Messages) + (f.AllArrived ? "" : "; NOT ALL ARRIVED")},
        {"lost", std::to_string(f.Lost), "", ""},
        {"repeated (more than one message to a peer)", std::to_string(f.Repeated), "", ""},
        {"first post -> last reply at VK", Fixed(f.LastReply, 2), "s",
         "(posting took " + Fixed(f.PostedIn, 1) +
             " s; CARDBOT_CLAIM_IDLE=" + std::to_string(f.ClaimIdle) + ")"},
        {"deliveries without an \"ok\"", std::to_string(f.Refused), "",
         "(delivered again a second later: " + std::to_string(f.Redelivered) + ")"},
        {"SIGTERM -> exit, each restart", drains, "", ""},
        {"SIGKILL", Fixed(f.KilledAt, 1), "s", "after the first post"},
        {"entries taken over (instances alive at the end)", Fixed(f.Claimed, 0), "", ""},
        {"calls at VK", std::to_string(f.Calls), "", "(refused ones included)"},
    };
    if (!f.BotErrors.empty()) t.Rows.push_back({"bots' standard error:", "", "", f.BotErrors});
    return t;
}

}  // namespace botbench
