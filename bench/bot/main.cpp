// bot_bench: the whole bot under load. The shipped release binary in a private network
// namespace, with a real redis-server on localhost:6379 and one fake proxy (http_proxy /
// https_proxy, TLS terminated with the test CA that the bot trusts through SSL_CERT_FILE) that
// plays the VK API, Scryfall and the store, told apart by Host (rig.hpp, upstreams.hpp). In the
// first two scenarios the Scryfall pace is lifted (both interval settings at 0): it is the
// production cap, and there the bot itself is measured; the third measures that cap.
//
// 1. In-flight capacity (in_flight.cpp). The store answers only once a gate opens. MESSAGES
//    message_new events (distinct peer ids) are posted at once over CONNECTIONS keep-alive
//    connections; once all are accepted, all have passed Scryfall and the bot's RSS is stable,
//    its VmRSS is read against its idle RSS (after a warm-up of the same connections, so that
//    connection and pool costs are in the baseline; the posting connections are closed before
//    the reading): growth per message in flight. The bot sends at most 64 requests at a time to
//    one host (its HTTP client's MaxConnectionsPerHost), so 64 wait at the gate and the rest in
//    its HTTP client's line. Then the gate opens: the time until every reply reached fake VK,
//    and how many peers got none or more than one.
// 2. Hit path (hit_path.cpp). A fresh bot, the card's entry in Redis (written by the bot itself
//    on one miss); events posted from HIT_CONNECTIONS connections for HIT_SECONDS with at most
//    WINDOW messages between acceptance and reply (the bot answers "ok" before it works, so an
//    open loop would only grow a backlog). Messages/s counted at fake VK, the bot's utime+stime
//    per message, and the CPU of every side, to say which one saturated.
//    Beside it, in the same run and through the same proxy and redis-server, the bare cost of
//    the same outside work: BARE_THREADS threads each doing, in a tight loop, one hiredis GET of
//    the same key, one libcurl HTTPS GET of the same Scryfall URL and one of the VK URL the bot
//    sent (captured from its traffic, so the same bytes), blocking calls on kept-alive
//    connections. That is the floor of what a hit must do on the wire with the same libraries;
//    what the bot spends beyond it is its own: the callback's HTTP server side, the event and card
//    decoding, the reply text, coroutines and the curl multi worker.
// 3. At VK's rate (paced.cpp). A fresh bot with CARDBOT_VK_RATE=PACED_RATE (20), the card's entry
//    in Redis, and a fake VK that takes PACED_VK_RATE (PACED_RATE unless set) calls in any second
//    and answers error 6 beyond, as VK does. PACED_MESSAGES (1,000) events from distinct peers
//    posted at once: how many replies arrived, each once, and the time to the last one, beside
//    its floor (the messages over the lower rate: 50 s). Scenarios 1 and 2 lift the bot's pace
//    (CARDBOT_VK_RATE of a billion): it is the production cap, and there the bot itself is
//    measured.
//
// The bot's threads are told apart by the names they give themselves (/proc/PID/task/TID/comm);
// those that give none keep the process's name and are counted together as "unnamed". This
// process's own threads are named too (the fake proxy's, the posting clients', the bare loop's),
// so that each side's CPU is read from /proc by name.
//
// 1b and 2b (long_poll.cpp): 1 and 2 with Long Poll as the intake. The bot runs with
//    CARDBOT_VK_EVENTS=longpoll and no callback listener, and asks the fake VK's Long Poll (a
//    fakes::LongPollVk that the proxy plays under VK's names) for the events, in batches of at
//    most LP_BATCH (100). In 1b the fake holds MESSAGES events at once: the time until the bot
//    has handed all of them to work, the memory per message in flight and the drain, beside 1's.
//    In 2b a pusher keeps at most WINDOW events held at VK or in work for HIT_SECONDS: messages/s
//    and the bot's CPU per message, beside 2's (the bare loop is 2's alone: the outside work of a
//    hit is the same, and Long Poll adds its a_checks, one per batch).
//
// 3. Name pace (name_pace.cpp). A fresh bot with the production pacing and the name cache on
//    (CARDBOT_NAME_CACHE_TTL a day). NAME_MESSAGES distinct free-text messages ("card 0", ...)
//    posted at once, each a /cards/named lookup of its own: the time from the first post to the
//    last reply at fake VK, which Scryfall's limit of 2 lookups a second bounds (about 50 s for
//    100), and the gaps between the lookups' arrivals. Then the same texts again, to new peers:
//    every name and price list now comes from Redis, and no lookup reaches Scryfall. (With the
//    name cache off the first round is the same, less one Redis GET and SET per message.)
//
// 5. Card index (index_names.cpp). A bot with CARDBOT_CARD_INDEX=on, CARDBOT_PRICES=scryfall and
//    the production pacing, its default_cards of INDEX_PRINTINGS (100,000) generated printings of
//    the 19,075 real English names of ../shared/names and an all_cards with a Russian printing of
//    each, served gzip-compressed on data.scryfall.io. INDEX_MESSAGES (100) distinct real names
//    posted at once: the time to the last reply, which VK's 20 sends a second bounds (about 5 s
//    for 100, against 49.5 s at Scryfall's 2 lookups a second), and the requests that reached
//    Scryfall's API besides its list of bulk files (none). The bot's resident memory beside the
//    same bot without the index; then a restart on the same folder with a newer default_cards at
//    Scryfall: the folder's index in use without a download, and the peak while the new one
//    builds beside it (VmHWM, reset first).
//
// Settings come from the environment (rig.hpp; SCENARIOS=vk_pace runs that one alone). Prints a
// table per scenario; asserts nothing on time. Needs root (or unprivileged user namespaces) and
// redis-server; bench/bot.sh runs it.

#include <curl/curl.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "bot/rig.hpp"
#include "bot/scenarios.hpp"
#include "bot/table.hpp"
#include "e2e/namespace.hpp"
#include "fakes/test_ca.hpp"
#include "proc.hpp"
#include "support/redis_server.hpp"

int main() {
    // Before any thread: the namespace is entered by this thread alone.
    if (const auto problem = testsupport::EnterPrivateNetwork()) {
        std::fprintf(stderr, "bot_bench: no private network namespace: %s\n", problem->c_str());
        return 1;
    }
    // Thousands of posting connections, and as many of the proxy's own.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    curl_global_init(CURL_GLOBAL_DEFAULT);  // for the bare loop's easy handles
    (void)fakes::TestCa::Shared();          // made once, before the threads that use it

    const auto settings = botbench::Settings::FromEnvironment();
    std::printf("bot_bench: %s; %u CPUs; load average at start %s\n", CARDBOT_BINARY,
                std::thread::hardware_concurrency(), bench::LoadAverage().c_str());
    std::fflush(stdout);
    try {
        testsupport::RedisServer redis(testsupport::BOT_REDIS_PORT);
        // Each Long Poll table shows the Callback figures of the same run beside its own.
        std::optional<botbench::InFlightFigures> inFlight;
        if (settings.Runs("in_flight")) {
            inFlight = botbench::InFlight(settings, redis.Pid());
            botbench::Print(botbench::TableOf(*inFlight));
        }
        if (settings.Runs("lp_in_flight")) {
            botbench::Print(botbench::TableOf(botbench::LongPollInFlight(settings, redis.Pid()),
                                              inFlight ? &*inFlight : nullptr));
        }
        std::optional<botbench::HitFigures> hit;
        if (settings.Runs("hit_path")) {
            hit = botbench::HitPath(settings, redis.Pid());
            botbench::Print(botbench::TableOf(*hit));
        }
        if (settings.Runs("lp_hit_path")) {
            botbench::Print(botbench::TableOf(botbench::LongPollHitPath(settings, redis.Pid()),
                                              hit ? &*hit : nullptr));
        }
        if (settings.Runs("name_pace")) {
            botbench::Print(botbench::TableOf(botbench::NamePace(settings)));
        }
        if (settings.Runs("vk_pace")) {
            botbench::Print(botbench::TableOf(botbench::Paced(settings, redis.Pid())));
        }
        if (settings.Runs("index_names")) {
            botbench::Print(botbench::TableOf(botbench::IndexNames(settings)));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bot_bench: %s\n", e.what());
        return 1;
    }
    std::printf("\nload average at the end %s\n", bench::LoadAverage().c_str());
    return 0;
}
