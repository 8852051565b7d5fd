/*
 * Measures how much CPU the bot, the fake proxy, the posting clients, redis-server and the machine
 * use over a window, and says which of them set the pace. The calls go in order: ReadNow at both
 * ends of the window, Between on the two readings, then DescribeThreads or Saturated on the
 * result. Between sorts the groups and the threads within them busiest first, and both text
 * functions rely on that. The rest prepares a run: the knobs from the environment, the settings
 * the bot starts with, an empty Redis and a wait for the bot's memory to settle.
 */
#include "bot/rig.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "bot/table.hpp"
#include "fakes/test_ca.hpp"
#include "support/redis_server.hpp"

namespace botbench {

namespace {

using namespace std::chrono_literals;

// A thread at this share of a core or more is taken to set the pace: a pool thread that hands
// work to and from others rarely shows a whole core even when it is the limit (the bot's work
// threads drain the store pages at 0.8-0.85 of a core each).
constexpr double NEAR_FULL = 0.8;
// Bounds what DescribeThreads prints for a group; Saturated lists each thread at or above
// NEAR_FULL, however many there are.
constexpr std::size_t BUSIEST_SHOWN = 3;

// What the bot's named threads do, for the verdict.
const std::map<std::string, std::string, std::less<>> ROLES = {
    {"http-client", "the curl worker: one curl multi for every transfer"},
};
// The threads that never named themselves, in this bot.
constexpr const char* UNNAMED_ROLE =
    "left with the process's name: the server's loops, the work pool, main, control and Asio's "
    "name-lookup threads";

// An empty variable counts as unset. strtol stops at the first character that doesn't fit a
// number, so "12x" reads as 12, and text that starts with no number reads as 0, not as the
// fallback.
long envNumber(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtol(value, nullptr, 10);
}

// "loop-12" and "loop-3" are one group, as a numbered pool of threads would be named.
std::string groupName(const std::string& name) {
    std::string group = name;
    // The cast is needed because isdigit is undefined for a negative char, which a byte above 127
    // is where char is signed.
    while (!group.empty() && std::isdigit(static_cast<unsigned char>(group.back()))) {
        group.pop_back();
    }
    // The separator goes only when something stays in front of it: "loop-12" becomes "loop-" and
    // then "loop", but "-3" stays "-". A name of digits alone ends up empty and is returned whole.
    if (group.size() > 1 && (group.back() == '-' || group.back() == '_' || group.back() == ' ')) {
        group.pop_back();
    }
    return group.empty() ? name : group;
}

// The groups are built from the second reading, so a thread that ended within the window is in
// none of them. The main thread's id equals the process id, and its name is the one that threads
// without a name of their own carry.
std::vector<ThreadGroup> groupByName(const Reading& before, const Reading& after, double wall) {
    std::string processName;
    for (const auto& t : after.BotThreads) {
        if (t.Tid == after.Bot) processName = t.Name;
    }
    std::map<pid_t, double> start;
    for (const auto& t : before.BotThreads) start[t.Tid] = t.Cpu;
    std::map<std::pair<bool, std::string>, ThreadGroup> groups;
    for (const auto& t : after.BotThreads) {
        const auto at = start.find(t.Tid);
        // A thread missing from the first reading started within the window, so all its CPU time
        // counts. With 3.0 s before, 7.5 s after and a wall time of 5 s, a thread used 0.9 cores.
        const double cores = (t.Cpu - (at != start.end() ? at->second : 0)) / wall;
        const bool named = t.Name != processName;
        const std::string name = named ? groupName(t.Name) : t.Name;
        // The flag is part of the key because a named thread can shorten to the process's name: in
        // a process "bot", a thread "bot-2" becomes "bot" and must not join the unnamed ones.
        ThreadGroup& group = groups[{named, name}];
        group.Name = name;
        group.Named = named;
        ++group.Threads;
        group.Cores += cores;
        group.Busiest.push_back(cores);
    }
    std::vector<ThreadGroup> out;
    for (auto& [key, group] : groups) {
        std::sort(group.Busiest.begin(), group.Busiest.end(), std::greater<>());
        out.push_back(std::move(group));
    }
    std::sort(out.begin(), out.end(),
              [](const ThreadGroup& a, const ThreadGroup& b) { return a.Cores > b.Cores; });
    return out;
}

std::string groupLabel(const ThreadGroup& group) {
    if (!group.Named) return std::to_string(group.Threads) + " unnamed";
    if (group.Threads == 1) return group.Name;
    return std::to_string(group.Threads) + " " + group.Name;
}

}  // namespace

Settings Settings::FromEnvironment() {
    Settings s;
    s.Messages = static_cast<int>(envNumber("MESSAGES", s.Messages));
    s.Connections = static_cast<int>(envNumber("CONNECTIONS", s.Connections));
    s.HitSeconds = static_cast<int>(envNumber("HIT_SECONDS", s.HitSeconds));
    s.HitConnections = static_cast<int>(envNumber("HIT_CONNECTIONS", s.HitConnections));
    s.Window = static_cast<int>(envNumber("WINDOW", s.Window));
    s.ProxyThreads = static_cast<unsigned>(envNumber("PROXY_THREADS", s.ProxyThreads));
    s.BareThreads = static_cast<int>(envNumber("BARE_THREADS", s.BareThreads));
    s.BareSeconds = static_cast<int>(envNumber("BARE_SECONDS", s.BareSeconds));
    s.NameMessages = static_cast<int>(envNumber("NAME_MESSAGES", s.NameMessages));
    s.PacedMessages = static_cast<int>(envNumber("PACED_MESSAGES", s.PacedMessages));
    s.PacedRate = static_cast<int>(envNumber("PACED_RATE", s.PacedRate));
    s.IndexMessages = static_cast<int>(envNumber("INDEX_MESSAGES", s.IndexMessages));
    s.IndexPrintings = static_cast<int>(envNumber("INDEX_PRINTINGS", s.IndexPrintings));
    // Must come after PACED_RATE is read, since that value is the fallback here: PACED_RATE=50
    // alone sets both rates to 50.
    s.PacedVkRate = static_cast<int>(envNumber("PACED_VK_RATE", s.PacedRate));
    s.LongPollBatch = static_cast<int>(envNumber("LP_BATCH", s.LongPollBatch));
    if (const char* only = std::getenv("SCENARIOS"); only != nullptr && *only != '\0') {
        s.Scenarios = only;
    }
    return s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

testsupport::BotSettings BenchBotSettings(const std::string& proxyUrl,
                                          std::vector<std::string> more) {
    // C++ requires designated initializers in the order in which BotSettings declares its members.
    return {
        .Binary = CARDBOT_BINARY,
        .Token = TOKEN,
        .Secret = SECRET,
        .GroupId = GROUP,
        .Confirmation = "bench",
        .Mode = "release",
        .Proxy = proxyUrl,
        .CaFile = fakes::TestCa::Shared().CaFile(),
        .More = std::move(more),
    };
}

testsupport::BotSettings BotSettingsFor(const std::string& proxyUrl, unsigned vkRate) {
    return BenchBotSettings(
        proxyUrl, {"CARDBOT_SCRYFALL_INTERVAL_MS=0", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0",
                   "CARDBOT_VK_RATE=" + std::to_string(vkRate), "CARDBOT_MAX_PENDING=100000000"});
}

long StableRssKb(pid_t pid, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<long> samples;
    for (;;) {
        samples.push_back(bench::StatusKb(pid, "VmRSS"));
        if (samples.size() >= 4) {
            // Only the last four samples are compared, so early growth drops out of view as
            // sampling goes on. At a highest sample of 200,000 kB they may differ by 1,000 kB. The
            // earliest return on agreement is after three sleeps, about 0.75 s.
            const auto [lo, hi] = std::minmax_element(samples.end() - 4, samples.end());
            if (static_cast<double>(*hi - *lo) <= 0.005 * static_cast<double>(*hi)) {
                return samples.back();
            }
        }
        // Checked after a sample is taken, so even a limit of zero returns a real reading.
        if (Clock::now() > deadline) return samples.back();
        std::this_thread::sleep_for(250ms);
    }
}

void FlushRedis() { testsupport::RedisCli(testsupport::BOT_REDIS_PORT).Run({"FLUSHALL"}); }

Reading ReadNow(pid_t bot, pid_t redis) {
    Reading r;
    // The clock is read first and the counters one after another, not at one instant. Both
    // readings keep the same order, so the delay largely cancels out in the difference.
    r.At = Clock::now();
    r.Bot = bot;
    r.BotCpu = bench::ProcessCpu(bot);
    r.BotThreads = bench::ThreadTimes(bot);
    // The proxy and the posting clients run in this process, so only their thread names separate
    // their CPU time.
    r.Proxy = bench::NamedThreadsCpu(getpid(), PROXY_THREAD);
    r.Posters = bench::NamedThreadsCpu(getpid(), POSTER_THREAD);
    r.Redis = bench::ProcessCpu(redis);
    r.Machine = bench::ReadMachineCpu();
    return r;
}

double Busy::MachineCores() const {
    // hardware_concurrency may return 0 when the count is unknown, and the result is then 0 too. A
    // share of 0.25 on 16 CPUs gives 4 cores.
    return MachineShare * static_cast<double>(std::thread::hardware_concurrency());
}

Busy Between(const Reading& before, const Reading& after) {
    Busy busy;
    // The floor keeps the divisions below finite when both readings carry the same time.
    busy.Wall = std::max(1e-9, Seconds(after.At - before.At));
    busy.Bot = (after.BotCpu - before.BotCpu) / busy.Wall;
    busy.BotThreads = groupByName(before, after, busy.Wall);
    busy.Proxy = (after.Proxy - before.Proxy) / busy.Wall;
    busy.Posters = (after.Posters - before.Posters) / busy.Wall;
    busy.Redis = (after.Redis - before.Redis) / busy.Wall;
    const double total = after.Machine.Total - before.Machine.Total;
    // Divides by the machine's own total, not by the wall time, so the unit of the counters
    // cancels out. No progress between the readings gives 0.
    busy.MachineShare = total > 0 ? (after.Machine.Busy - before.Machine.Busy) / total : 0;
    return busy;
}

std::string DescribeThreads(const std::vector<ThreadGroup>& groups) {
    std::string out;
    for (const auto& group : groups) {
        if (!out.empty()) out += "; ";
        out += groupLabel(group) + " " + Fixed(group.Cores, 2);
        if (group.Threads > 1) {
            out += " (busiest";
            for (std::size_t i = 0; i < group.Busiest.size() && i < BUSIEST_SHOWN; ++i) {
                out += (i == 0 ? " " : ", ") + Fixed(group.Busiest[i], 2);
            }
            out += ")";
        }
    }
    return out;
}

std::string Saturated(const Busy& busy, unsigned proxyThreads) {
    std::string hot;
    for (const auto& group : busy.BotThreads) {
        std::string cores;
        int count = 0;
        // Busiest runs from high to low, so the first thread below the mark ends the search, and a
        // group with none above it is left out.
        for (const double c : group.Busiest) {
            if (c < NEAR_FULL) break;
            cores += (count++ == 0 ? "" : ", ") + Fixed(c, 2);
        }
        if (count == 0) continue;
        const auto role = ROLES.find(group.Name);
        const std::string what = !group.Named          ? UNNAMED_ROLE
                                 : role != ROLES.end() ? role->second
                                                       : std::string();
        const std::string who = group.Named ? group.Name : "unnamed";
        if (!hot.empty()) hot += "; ";
        // A group of one goes without a count, "http-client at 0.97 of a core"; a larger one tells
        // how many of its threads are hot, "2 unnamed at 0.85, 0.81 of a core".
        hot += (group.Threads == 1 ? who : std::to_string(count) + " " + who) + " at " + cores +
               " of a core" + (what.empty() ? "" : " (" + what + ")");
    }
    // The order of these checks decides the verdict: a hot bot thread is reported even when the
    // proxy or the machine is full as well.
    if (!hot.empty()) return "the bot's threads near a full core: " + hot;
    // Proxy is the sum over its threads, so the mark grows with their number: 7.2 cores for 8
    // threads.
    if (busy.Proxy > 0.9 * proxyThreads) return "the fake proxy";
    if (busy.Redis > 0.9) return "redis-server";
    if (busy.MachineShare > 0.9) return "the machine as a whole";
    return "no thread near a full core: latency-bound at this concurrency";
}

}  // namespace botbench
