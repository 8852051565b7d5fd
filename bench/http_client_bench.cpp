// Load figures of the shared HTTP client: N card lookups from many coroutines on several loops
// against a loopback HTTPS fake of Scryfall, beside the same N requests made by the curl tool with
// --parallel --parallel-max 64 (keep-alive) as the reference. Prints requests/s, the connections
// the server accepted, and the client side's CPU time per request.
//
//   http_client_bench [N=10000] [COROUTINES=1000] [LOOPS=4]
//
// The fake server runs in a child process (forked first, before any thread exists), so that the
// CPU figures are the client's alone: for our client the whole process (loop threads, the curl
// worker), for curl its process.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cardsinfo/names.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/limits/limiter.hpp"
#include "proc.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// C linkage ties this name to the libc variable even inside the unnamed namespace. runCurl hands
// it to posix_spawnp, so curl inherits this process's environment.
extern "C" char** environ;

// The three kinds of run each happen this many times. An odd number gives median() a true middle
// round.
constexpr int ROUNDS = 3;

// About the size of a real Scryfall card document (4-8 KB).
std::string cardDocument() {
    // Whitespace after the closing brace is still valid JSON, so the padding adds 4800 bytes to
    // transfer without changing the document. With the 4800 letters of oracle_text the body comes
    // to a little under 10 KB.
    std::string padding(4800, ' ');
    return R"({"object":"card","name":"Costly Plunder","layout":"normal","oracle_text":")" +
           std::string(4800, 'x') + R"("})" + padding;
}

// The child: serves until its command pipe closes; answers "count" with the connections so far.
void serve(int commands, int replies) {
    fakes::ServerOptions options;
    options.Tls = true;
    options.Threads = 4;
    options.Record = false;
    const std::string body = cardDocument();
    // The handler holds body by reference. As body is declared before the server, it is destroyed
    // after it.
    fakes::FakeServer server(
        options, [&body](const fakes::RecordedRequest&) { return fakes::Reply::Json(body); });
    FILE* out = fdopen(replies, "w");
    // The greeting is one line, port then CA path, and main blocks until it arrives. It is read
    // back with %s, so the path must contain no whitespace.
    std::fprintf(out, "%u %s\n", static_cast<unsigned>(server.Port()),
                 fakes::TestCa::Shared().CaFile().c_str());
    // A pipe is fully buffered by stdio, so without the flush the line would stay here while the
    // parent waits for it.
    std::fflush(out);
    FILE* in = fdopen(commands, "r");
    char line[64];
    // The text of a command is not looked at: each line gets one count in reply. fgets returns
    // null once every write end of the pipe is closed, and that ends the child's service.
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::fprintf(out, "%llu\n", static_cast<unsigned long long>(server.Connections()));
        std::fflush(out);
    }
}

struct Server {
    FILE* Commands = nullptr;
    FILE* Replies = nullptr;
    unsigned Port = 0;
    std::string CaFile;

    // A blocking round trip to the child. The count runs from the child's start, so callers take
    // one before and one after a run and subtract. An unreadable reply gives 0.
    unsigned long long connections() {
        std::fputs("count\n", Commands);
        std::fflush(Commands);
        unsigned long long count = 0;
        if (std::fscanf(Replies, "%llu", &count) != 1) count = 0;
        return count;
    }
};

// CPU seconds of the client's worker thread, which names itself.
double workerCpu() { return bench::NamedThreadsCpu(getpid(), "http-client"); }

// Totals for one round, in seconds; print() turns them into per-request values.
struct Figures {
    double Wall = 0;
    double Cpu = 0;
    double WorkerCpu = -1;  // the curl worker thread's share; -1 where there is none
    unsigned long long Connections = 0;
    long Failures = 0;
};

// The median round by wall time, so that one disturbed round does not make the figure.
Figures median(std::vector<Figures> rounds) {
    // A whole round is picked, so all the columns of a row come from the same run. Walls of 1.2,
    // 0.9 and 3.0 sort to 0.9, 1.2, 3.0, and index 3 / 2 = 1 picks 1.2. The vector must not be
    // empty.
    std::sort(rounds.begin(), rounds.end(),
              [](const Figures& a, const Figures& b) { return a.Wall < b.Wall; });
    return rounds[rounds.size() / 2];
}

void print(const char* name, const Figures& f, int n) {
    char worker[32] = "-";
    // Seconds over n requests, in microseconds: 0.5 s for 10000 requests prints as 50.0. A
    // negative value keeps the dash.
    if (f.WorkerCpu >= 0) std::snprintf(worker, sizeof worker, "%.1f", f.WorkerCpu / n * 1e6);
    std::printf("%-44s %8.2f %10.0f %7llu %12.1f %12s %9ld\n", name, f.Wall, n / f.Wall,
                f.Connections, f.Cpu / n * 1e6, worker, f.Failures);
}

// Completion handler for co_spawn. What it rethrows leaves through io_context::run on a loop
// thread, where nothing catches it, so the process terminates instead of printing figures for a
// partial load.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

struct Load {
    int N;
    int Coroutines;
    int Loops;
};

// One coroutine's share of the lookups, one after another.
asio::awaitable<void> lookups(const cardsinfo::Scryfall& scryfall, int first, int count,
                              std::atomic<long>& failures) {
    // The next lookup starts only when the last has finished, so the number of coroutines bounds
    // the lookups in flight.
    for (int i = first; i < first + count; ++i) {
        const auto name =
            co_await cardsinfo::GetOriginalName(scryfall, "card " + std::to_string(i));
        if (name != "Costly Plunder") failures.fetch_add(1);
    }
}

// The origin is copied into the coroutine frame, but client and failures are references and must
// live until the loops have finished.
asio::awaitable<void> gets(http::Client& client, std::string origin, int first, int count,
                           std::atomic<long>& failures) {
    for (int i = first; i < first + count; ++i) {
        http::Request request{origin + "/cards/named?fuzzy=card+" + std::to_string(i), {}, false};
        auto response = co_await client.Get(std::move(request));
        if (!response || response->Status != 200) failures.fetch_add(1);
    }
}

// Spawn is called as spawn(loop, first, count, failures) and must only queue a coroutine on the
// loop. The caller keeps whatever the coroutines refer to alive until this returns.
template <class Spawn>
Figures runOurs(Server& server, const Load& load, Spawn spawn) {
    // Asked before the clock starts, so the round trip to the child is not part of Wall.
    const auto before = server.connections();
    rusage start{};
    // RUSAGE_SELF leaves out child processes, so neither the fake server nor earlier curl runs
    // enter the figure.
    getrusage(RUSAGE_SELF, &start);
    const double workerStart = workerCpu();
    const auto began = Clock::now();

    std::atomic<long> failures{0};
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // The hint 1 tells Asio that a single thread runs each context. An io_context cannot be moved,
    // hence the pointers.
    for (int i = 0; i < load.Loops; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    const int share = load.N / load.Coroutines;
    for (int c = 0; c < load.Coroutines; ++c) {
        auto& loop = *loops[static_cast<std::size_t>(c % load.Loops)];
        // Coroutines go round-robin over the loops with disjoint ranges. With a share of 10 and 4
        // loops, c = 5 lands on loop 1 and asks for cards 50 to 59.
        spawn(loop, c * share, share, failures);
    }
    std::vector<std::thread> threads;
    // The threads start only after all the spawning, because run() returns at once on a context
    // without work. It returns by itself when the loop's last coroutine is done.
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
    for (auto& thread : threads) thread.join();

    Figures figures;
    figures.Wall = std::chrono::duration<double>(Clock::now() - began).count();
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    figures.Cpu = bench::CpuSeconds(end) - bench::CpuSeconds(start);
    figures.WorkerCpu = workerCpu() - workerStart;
    figures.Connections = server.connections() - before;
    figures.Failures = failures.load();
    return figures;
}

Figures runCurl(Server& server, const Load& load) {
    const std::string config = "/tmp/cardbot-bench-curl-" + std::to_string(getpid()) + ".txt";
    {
        // The enclosing block closes the file, and so flushes it, before curl reads it.
        std::ofstream out(config);
        const int share = load.N / load.Coroutines;
        for (int i = 0; i < share * load.Coroutines; ++i) {
            // Each url needs its own output entry, or its body would go to stdout among the
            // results.
            out << "url = \"https://127.0.0.1:" << server.Port << "/cards/named?fuzzy=card+" << i
                << "\"\noutput = \"/dev/null\"\n";
        }
    }
    std::vector<std::string> args = {"curl",
                                     "--silent",
                                     "--no-progress-meter",
                                     "--parallel",
                                     "--parallel-max",
                                     "64",
                                     "--cacert",
                                     server.CaFile,
                                     "-A",
                                     http::ClientOptions{}.UserAgent,
                                     "-H",
                                     "Accept: application/json;q=0.9,*/*;q=0.8",
                                     "-K",
                                     config};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must not change until curl has been
    // spawned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const auto before = server.connections();
    // Unlike runOurs, the time here includes starting the process and reading the config file.
    const auto began = Clock::now();
    pid_t pid = 0;
    Figures figures;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run curl\n");
        figures.Failures = load.N;
        return figures;
    }
    int status = 0;
    rusage usage{};
    // Waits for this one pid and returns its own usage, so the server child is neither reaped nor
    // counted.
    wait4(pid, &status, 0, &usage);
    figures.Wall = std::chrono::duration<double>(Clock::now() - began).count();
    figures.Cpu = bench::CpuSeconds(usage);
    figures.Connections = server.connections() - before;
    // The exit status does not tell how many transfers failed, so -1 stands for an unsuccessful
    // run.
    figures.Failures = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    std::remove(config.c_str());
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    Load load{10'000, 1000, 4};
    if (argc > 1) load.N = std::atoi(argv[1]);
    if (argc > 2) load.Coroutines = std::atoi(argv[2]);
    if (argc > 3) load.Loops = std::atoi(argv[3]);
    // atoi yields 0 for text that is not a number, which is refused here too. More coroutines than
    // requests would make each share 0.
    if (load.N <= 0 || load.Coroutines <= 0 || load.Loops <= 0 || load.Coroutines > load.N) {
        std::fprintf(stderr, "usage: http_client_bench [N] [COROUTINES <= N] [LOOPS]\n");
        return 2;
    }
    // Rounded down to a multiple of the coroutines, so that equal shares cover N exactly: 10005
    // with 1000 coroutines becomes 10000.
    load.N = load.N / load.Coroutines * load.Coroutines;

    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        // Were the child to keep this write end, it would never see end of file on its commands
        // and would not exit.
        close(toChild[1]);
        close(toParent[0]);
        serve(toChild[0], toParent[1]);
        std::exit(0);  // the server's threads are gone; static destructors remove the test CA
    }
    close(toChild[0]);
    // With the parent's copy closed, a child that dies before its greeting makes the fscanf below
    // fail instead of hang.
    close(toParent[1]);
    Server server;
    server.Commands = fdopen(toChild[1], "w");
    server.Replies = fdopen(toParent[0], "r");
    char caFile[4096];
    if (std::fscanf(server.Replies, "%u %4095s", &server.Port, caFile) != 2) return 1;
    server.CaFile = caFile;
    // Set while this process still has one thread, since setenv is not safe beside threads reading
    // the environment.
    setenv("SSL_CERT_FILE", caFile, 1);
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.Port);

    http::GlobalInit();
    std::printf(
        "%d requests from %d coroutines on %d loops; fake HTTPS server (4 threads, own "
        "process), ~10 KB JSON answers; median of %d interleaved rounds\n",
        load.N, load.Coroutines, load.Loops, ROUNDS);
    std::printf("%-44s %8s %10s %7s %12s %12s %9s\n", "", "wall s", "req/s", "conns", "CPU us/req",
                "worker us/req", "failures");
    std::vector<Figures> lookupRounds, getRounds, curlRounds;
    // The three kinds take turns, so a slow drift of the machine touches them all alike.
    for (int round = 0; round < ROUNDS; ++round) {
        {
            // A new client for each round, gone at the end of the block, so no round starts on
            // connections left by an earlier one.
            http::Client client;  // the bot's options: 64 connections per host
            platform::limits::Limiter limiter(cardsinfo::ScryfallLimits(
                std::chrono::milliseconds(0), std::chrono::milliseconds(0)));
            const cardsinfo::Scryfall scryfall{client, limiter, origin};
            lookupRounds.push_back(runOurs(
                server, load, [&](asio::io_context& loop, int first, int count, auto& fails) {
                    asio::co_spawn(loop, lookups(scryfall, first, count, fails), rethrow);
                }));
        }
        {
            http::Client client;
            getRounds.push_back(runOurs(
                server, load, [&](asio::io_context& loop, int first, int count, auto& fails) {
                    asio::co_spawn(loop, gets(client, origin, first, count, fails), rethrow);
                }));
        }
        curlRounds.push_back(runCurl(server, load));
    }
    print("GetOriginalName (limits 0, GET, decode)", median(lookupRounds), load.N);
    print("Client::Get alone", median(getRounds), load.N);
    print("curl --parallel --parallel-max 64 (reference)", median(curlRounds), load.N);

    // Closing the pipe ends the loop in serve(). It has to come before waitpid, or parent and
    // child would wait for each other.
    std::fclose(server.Commands);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
