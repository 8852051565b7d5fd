#pragma once
// bot_bench's three scenarios (main.cpp says what each measures). Each starts its own bot and fake
// proxy beside the redis-server of the run (`redisPid`, on localhost:6379), returns its figures,
// and turns them into the table that Print shows.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bot/rig.hpp"
#include "bot/table.hpp"

namespace botbench {

struct InFlightFigures {
    int Messages = 0;
    int Connections = 0;
    pid_t BotPid = 0;
    // VmRSS, kB: just started; after the warm-up (the baseline); all messages in flight; VmHWM
    long ColdKb = 0;
    long IdleKb = 0;
    long HeldKb = 0;
    long HwmKb = 0;
    std::int64_t Accepted = 0;
    std::int64_t Failed = 0;
    double AcceptedIn = 0;  // s, from the first post to the last acceptance
    bool PassedScryfall = false;
    int HeldAtStore = 0;      // store requests waiting at the gate at the reading
    double Holding = 0;       // s, from the first post to the gate's opening
    double Drain = 0;         // s, from the gate's opening to the last reply at fake VK
    bool AllArrived = false;  // every accepted message was answered
    Busy Draining;
    unsigned ProxyThreads = 0;
    std::uint64_t StorePages = 0;
    std::size_t Missing = 0;     // peers without a reply
    std::size_t Duplicated = 0;  // peers with more than one
    std::uint64_t Stray = 0;
    std::string BotErrors;
};

InFlightFigures InFlight(const Settings& settings, pid_t redisPid);
Table TableOf(const InFlightFigures& figures);

// The bare loop's threads together.
struct BareFigures {
    int Threads = 0;
    std::int64_t Ops = 0;
    std::int64_t Failures = 0;
    double Cpu = 0;   // s, the loop threads' own
    double Wall = 0;  // s, the longest thread's
};

struct HitFigures {
    int Connections = 0;
    int Seconds = 0;
    int Window = 0;
    pid_t BotPid = 0;
    std::size_t CachedBytes = 0;
    std::size_t CachedOffers = 0;
    double Messages = 0;  // answered at fake VK during the measured window
    Busy Run;             // the measured window
    std::uint64_t StoreRequests = 0;
    std::uint64_t BotConnections = 0;  // opened at the proxy during the measured window
    BareFigures Bare;
    double BareProxyCores = 0;
    std::uint64_t BareConnections = 0;
    unsigned ProxyThreads = 0;
    std::string BotErrors;
};

HitFigures HitPath(const Settings& settings, pid_t redisPid);
Table TableOf(const HitFigures& figures);

// One round of the name scenario: NAME_MESSAGES distinct texts posted at once.
struct NameRound {
    double LastReply = 0;  // s, from the first post to the last reply at fake VK
    bool AllArrived = false;
    std::uint64_t Lookups = 0;  // /cards/named requests that reached fake Scryfall
    std::uint64_t StorePages = 0;
    double MinGap = 0;     // s, the least time between two lookups' arrivals
    double MedianGap = 0;  // s
};

struct NamePaceFigures {
    int Messages = 0;
    pid_t BotPid = 0;
    NameRound Cold;           // every name new: each waits for its turn at Scryfall's search limit
    NameRound Warm;           // the same texts again, from the name and price caches
    std::size_t Missing = 0;  // peers of either round without a reply
    std::size_t Duplicated = 0;  // with more than one
    std::string BotErrors;
};

NamePaceFigures NamePace(const Settings& settings);
Table TableOf(const NamePaceFigures& figures);

struct PacedFigures {
    int Messages = 0;
    int Rate = 0;    // the bot's CARDBOT_VK_RATE
    int VkRate = 0;  // what the fake VK takes in any second
    pid_t BotPid = 0;
    std::int64_t Accepted = 0;
    std::int64_t Failed = 0;
    double AcceptedIn = 0;  // s, from the first post to the last acceptance
    bool AllArrived = false;
    std::size_t Delivered = 0;   // peers with exactly one reply
    std::size_t Missing = 0;     // peers without one
    std::size_t Duplicated = 0;  // peers with more than one (VK takes one per random_id)
    std::size_t Calls = 0;       // messages.send calls at VK, resends and refused ones included
    std::size_t Refused = 0;     // answered error 6
    double ToFirst = 0;          // s, from the first post to the first call at VK
    double ToLast = 0;           // s, from the first post to the last call
    double FirstToLast = 0;      // s
    std::size_t BusiestSecond = 0;
    double TightestGapMs = 0;
    Busy Run;
    std::string BotErrors;
};

PacedFigures Paced(const Settings& settings, pid_t redisPid);
Table TableOf(const PacedFigures& figures);

// 1 with Long Poll as the intake: MESSAGES events held at the fake VK at once, read by the bot.
struct LongPollInFlightFigures {
    int Messages = 0;
    int Batch = 0;  // updates per a_check at most
    pid_t BotPid = 0;
    long IdleKb = 0;
    long HeldKb = 0;
    long HwmKb = 0;
    bool AllRead = false;    // every update was handed to work (cardbot_longpoll_updates_total)
    double ReadIn = 0;       // s, from the first event at VK to the last handed on
    std::size_t Checks = 0;  // a_check requests meanwhile
    bool PassedScryfall = false;
    int HeldAtStore = 0;
    double Drain = 0;  // s, from the gate's opening to the last reply at fake VK
    bool AllArrived = false;
    Busy Draining;
    unsigned ProxyThreads = 0;
    std::size_t Missing = 0;
    std::size_t Duplicated = 0;
    std::uint64_t Stray = 0;
    std::string BotErrors;
};

LongPollInFlightFigures LongPollInFlight(const Settings& settings, pid_t redisPid);
// `callback`: the figures of 1 in the same run, shown beside, when it ran.
Table TableOf(const LongPollInFlightFigures& figures, const InFlightFigures* callback);

// 2 with Long Poll as the intake: at most WINDOW events held at the fake VK or in work.
struct LongPollHitFigures {
    int Seconds = 0;
    int Window = 0;
    int Batch = 0;
    pid_t BotPid = 0;
    double Messages = 0;  // answered at fake VK during the measured window
    Busy Run;
    std::size_t Checks = 0;  // a_check requests during the measured window
    std::uint64_t StoreRequests = 0;
    unsigned ProxyThreads = 0;
    std::string BotErrors;
};

LongPollHitFigures LongPollHitPath(const Settings& settings, pid_t redisPid);
// `callback`: the figures of 2 in the same run, shown beside, when it ran.
Table TableOf(const LongPollHitFigures& figures, const HitFigures* callback);

struct IndexNamesFigures {
    int Messages = 0;
    std::size_t Printings = 0;
    std::size_t DefaultBytes = 0;  // default_cards as served, gzip-compressed
    std::size_t AllBytes = 0;      // all_cards likewise
    pid_t BotPid = 0;
    double FirstReady = 0;  // s, from the first start to the first index in use (-1: never)
    double LastReply = 0;   // s, from the first post to the last reply at fake VK
    bool AllArrived = false;
    std::uint64_t ApiRequests = 0;  // to Scryfall beside its bulk data, during the round
    std::uint64_t StorePages = 0;
    std::string Steps;  // the lookups by step, as the metrics page counts them
    std::size_t Missing = 0;
    std::size_t Duplicated = 0;
    // VmRSS, kB: a bot without the index; with it, built; after a restart, before, at the peak
    // of (VmHWM) and after the build of a new index beside the one in use.
    long NoIndexKb = 0;
    long IndexedKb = 0;
    double RestartReady = 0;  // s, from the restart to the folder's index in use
    long BeforeRebuildKb = 0;
    long RebuildPeakKb = 0;
    long AfterRebuildKb = 0;
    double RebuildSeconds = 0;  // the build itself, as the bot's metrics page says
    std::string BotErrors;
};

IndexNamesFigures IndexNames(const Settings& settings);
Table TableOf(const IndexNamesFigures& figures);

}  // namespace botbench
