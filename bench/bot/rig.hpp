#pragma once
// What both scenarios of bot_bench stand on, besides the fakes (upstreams.hpp) and the posting
// clients (posters.hpp): the settings, the bot's start, its memory, and the CPU of every side
// (the bot by thread name, the fake proxy, the posting clients, redis-server, the machine) over
// a window, with a verdict on which of them set the pace.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/bot_process.hpp"
#include "proc.hpp"

namespace botbench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* SECRET = "bench-secret";
inline constexpr const char* TOKEN = "bench-token";
inline constexpr std::int64_t GROUP = 4242;
inline constexpr const char* CARD = "Lightning Bolt";

// Peer ids by phase, so that a stray reply is told from a missing one.
inline constexpr std::int64_t HOLD_PEERS = 2'000'000'000;
inline constexpr std::int64_t WARM_PEERS = 3'000'000'000;
inline constexpr std::int64_t HIT_PEERS = 4'000'000'000;
inline constexpr std::int64_t PACED_PEERS = 5'000'000'000;
inline constexpr int WARM_MESSAGES = 200;

// Names of this process's own threads, by which /proc tells each side's CPU apart.
inline constexpr const char* PROXY_THREAD = "fake-proxy";
inline constexpr const char* POSTER_THREAD = "poster";
inline constexpr const char* BARE_THREAD = "bare-loop";

// The knobs, from the environment (bench/bot.sh lists them); the defaults are the figures that
// bot.sh's comment reports.
struct Settings {
    int Messages = 10'000;      // MESSAGES: in flight at once
    int Connections = 500;      // CONNECTIONS: that post them
    int HitSeconds = 10;        // HIT_SECONDS: measured hit path
    int HitConnections = 16;    // HIT_CONNECTIONS
    int Window = 2000;          // WINDOW: accepted and not yet answered, at most
    unsigned ProxyThreads = 8;  // PROXY_THREADS: of the fake proxy in the hit path
    int BareThreads = 4;        // BARE_THREADS: of the bare loop
    int BareSeconds = 3;        // BARE_SECONDS
    int NameMessages = 100;     // NAME_MESSAGES: distinct free-text messages at Scryfall's pace
    int PacedMessages = 1000;   // PACED_MESSAGES: distinct peers at once at VK's rate
    int PacedRate = 20;         // PACED_RATE: the bot's CARDBOT_VK_RATE
    int PacedVkRate = 20;     // PACED_VK_RATE: the fake VK's limit a second, PACED_RATE unless set
    int IndexMessages = 100;  // INDEX_MESSAGES: distinct names at once with the card index on
    int IndexPrintings = 100'000;  // INDEX_PRINTINGS: in its default_cards
    int LongPollBatch = 100;       // LP_BATCH: updates the fake Long Poll answers an a_check with
    // SCENARIOS: which to run, by name ("in_flight,lp_in_flight,hit_path,lp_hit_path,name_pace,
    // vk_pace,index_names"); all unless set.
    std::string Scenarios =
        "in_flight,lp_in_flight,hit_path,lp_hit_path,name_pace,vk_pace,index_names";

    bool Runs(const std::string& scenario) const {
        return ("," + Scenarios + ",").find("," + scenario + ",") != std::string::npos;
    }

    static Settings FromEnvironment();
};

double Seconds(Clock::duration d);
inline double Mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// The shipped binary as every scenario starts it: bot_bench's VK values, release mode (request
// log on, to /dev/null), reaching the fake proxy at `proxyUrl` with the test CA; `more` are its
// further NAME=value settings, which are a scenario's own.
testsupport::BotSettings BenchBotSettings(const std::string& proxyUrl,
                                          std::vector<std::string> more);

// BenchBotSettings with the Scryfall pace lifted (both CARDBOT_SCRYFALL_INTERVAL_MS and
// CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS at 0), VK's lifted (CARDBOT_VK_RATE of a billion unless
// `vkRate` says otherwise) and no bound on the searches in flight that a scenario could reach:
// those are the production caps, and here the bot itself is measured. The name_pace scenario
// keeps Scryfall's pace, vk_pace VK's.
testsupport::BotSettings BotSettingsFor(const std::string& proxyUrl,
                                        unsigned vkRate = 1'000'000'000);

// VmRSS of `pid` once four samples a quarter second apart agree within 0.5%, or the last sample
// when `limit` passes first.
long StableRssKb(pid_t pid, Clock::duration limit);

// Empties the redis-server on localhost:6379.
void FlushRedis();

// The threads of the bot that share one name, a trailing number apart ("loop-3", "loop-12"),
// over a window.
struct ThreadGroup {
    std::string Name;
    bool Named = true;  // false: the threads carry the process's own name
    int Threads = 0;
    double Cores = 0;             // CPU seconds over wall seconds, the group's threads together
    std::vector<double> Busiest;  // each thread's cores, busiest first
};

// CPU seconds of every side at one moment, to be subtracted from a later reading.
struct Reading {
    Clock::time_point At;
    pid_t Bot = 0;
    double BotCpu = 0;
    std::vector<bench::ThreadTime> BotThreads;
    double Proxy = 0;    // this process's PROXY_THREAD threads
    double Posters = 0;  // and its POSTER_THREAD threads
    double Redis = 0;
    bench::MachineCpu Machine;
};

Reading ReadNow(pid_t bot, pid_t redis);

// CPU cores each side used between two readings.
struct Busy {
    double Wall = 0;  // s
    double Bot = 0;
    std::vector<ThreadGroup> BotThreads;  // busiest group first
    double Proxy = 0;
    double Posters = 0;
    double Redis = 0;
    double MachineShare = 0;  // of all CPUs, 0..1

    double MachineCores() const;
};

Busy Between(const Reading& before, const Reading& after);

// The bot's thread groups in a line: "http-client 0.97; 20 unnamed 0.41 (busiest 0.10, ...)".
std::string DescribeThreads(const std::vector<ThreadGroup>& groups);

// Which side set the pace: the bot's threads near a full core, else the proxy near all of its
// threads, redis-server near a core, or the machine near all of its CPUs.
std::string Saturated(const Busy& busy, unsigned proxyThreads);

}  // namespace botbench
