#include "platform/metrics/registry.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::metrics {
namespace {

// Slots of every thread's block: one per counter, and per histogram one per bucket plus the
// sum. Far more than the bot registers; registering beyond it is a programming error.
constexpr std::uint32_t MAX_SLOTS = 1024;

// One thread's counts. Only its owner writes a slot (a plain load and store, no read-modify-write
// on the bus); the scrape reads them with relaxed loads, so a count it sees is never torn.
struct Block {
    std::array<std::atomic<std::uint64_t>, MAX_SLOTS> Slots{};
};

enum class Kind { Counter, Histogram, Gauge };

struct Series {
    std::string Labels;  // rendered: `service="vk",result="ok"`, without braces; "" for none
    std::uint32_t Slot = 0;
    std::uint32_t Buckets = 0;  // histograms: bounds, +Inf not included
    const double* Bounds = nullptr;
    std::function<double()> Read;  // gauges
    std::uint64_t Scope = 0;       // the Scope that made it; 0: none, it stays for good
};

struct Family {
    std::string Name;
    std::string Help;
    Kind Type;
    std::vector<Series> Members;
};

// Label values escaped as the text format wants: backslash, double quote and line feed.
void appendLabelValue(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

std::string renderLabels(Labels labels) {
    std::string out;
    for (const auto& [name, value] : labels) {
        if (!out.empty()) out += ',';
        out.append(name).append("=\"");
        appendLabelValue(out, value);
        out += '"';
    }
    return out;
}

void appendNumber(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char buffer[32];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, ec == std::errc() ? end : buffer);
    }
}

void appendCount(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

class Registry {
public:
    // Never destroyed: threads that count may outlive static destruction.
    static Registry& Instance() {
        static Registry* const registry = new Registry;
        return *registry;
    }

    std::uint32_t add(std::string_view family, std::string_view help, Kind type, Labels labels,
                      std::uint32_t slots, std::span<const double> bounds,
                      std::function<double()> read, const double** boundsOut,
                      std::uint64_t scope = 0) {
        std::lock_guard lock(mutex_);
        Family& f = familyNamed(family, help, type);
        Series series;
        series.Labels = renderLabels(labels);
        series.Slot = next_;
        if (!bounds.empty()) {
            bounds_.emplace_back(bounds.begin(), bounds.end());
            series.Buckets = static_cast<std::uint32_t>(bounds.size());
            series.Bounds = bounds_.back().data();
            if (boundsOut != nullptr) *boundsOut = series.Bounds;
        }
        series.Read = std::move(read);
        series.Scope = scope;
        if (next_ + slots > MAX_SLOTS) std::abort();  // more series than any build registers
        next_ += slots;
        f.Members.push_back(std::move(series));
        return f.Members.back().Slot;
    }

    // The calling thread's block, made on its first count. When the thread ends its block goes to
    // the spare list with its counts, and the next new thread counts on top of them: totals never
    // shrink, and threads that come and go (tests) do not grow the list without end.
    Block& mine() {
        if (current != nullptr) [[likely]]
            return *current;
        thread_local Owner owner;
        owner.Mine = take();
        current = owner.Mine;
        return *current;
    }

    std::uint64_t sum(std::uint32_t slot) {
        std::lock_guard lock(mutex_);
        return sumLocked(slot);
    }

    // Takes the series of `scope` off the page, once no scrape is reading them.
    void forget(std::uint64_t scope) {
        std::lock_guard reading(readingMutex_);
        std::lock_guard lock(mutex_);
        for (Family& f : families_) {
            std::erase_if(f.Members, [scope](const Series& s) { return s.Scope == scope; });
        }
    }

    std::string scrape() {
        // The series read by a function are read first, without the lock: such a function may
        // read counters of its own (Counter::Value), which takes it. Keyed by family and member,
        // which only grow while readingMutex_ is held (forget waits for it); a series registered
        // meanwhile shows from the next scrape on.
        std::lock_guard reading(readingMutex_);
        std::vector<std::pair<std::size_t, std::size_t>> keys;
        std::vector<std::function<double()>> reads;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t f = 0; f < families_.size(); ++f) {
                for (std::size_t m = 0; m < families_[f].Members.size(); ++m) {
                    if (!families_[f].Members[m].Read) continue;
                    keys.emplace_back(f, m);
                    reads.push_back(families_[f].Members[m].Read);
                }
            }
        }
        std::vector<double> values;
        values.reserve(reads.size());
        for (const auto& read : reads) values.push_back(read());

        std::lock_guard lock(mutex_);
        std::string out;
        std::size_t next = 0;  // in keys and values
        for (std::size_t fi = 0; fi < families_.size(); ++fi) {
            const Family& f = families_[fi];
            out.append("# HELP ").append(f.Name).append(" ");
            for (const char c : f.Help) {
                if (c == '\\') {
                    out += "\\\\";
                } else if (c == '\n') {
                    out += "\\n";
                } else {
                    out += c;
                }
            }
            out.append("\n# TYPE ").append(f.Name).append(" ");
            out.append(f.Type == Kind::Counter     ? "counter"
                       : f.Type == Kind::Histogram ? "histogram"
                                                   : "gauge");
            out += '\n';
            for (std::size_t m = 0; m < f.Members.size(); ++m) {
                const Series& s = f.Members[m];
                if (!s.Read) {
                    writeSeries(out, f, s, 0);
                } else if (next < keys.size() && keys[next] == std::pair(fi, m)) {
                    writeSeries(out, f, s, values[next++]);
                }
            }
        }
        return out;
    }

private:
    // A plain pointer for the fast path (no guard on access); the owner, whose destructor runs
    // when the thread ends, hands the block back.
    static inline thread_local Block* current = nullptr;
    struct Owner {
        Block* Mine = nullptr;
        ~Owner() {
            current = nullptr;
            if (Mine != nullptr) Registry::Instance().giveBack(Mine);
        }
    };

    Block* take() {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            Block* block = spare_.back();
            spare_.pop_back();
            return block;
        }
        blocks_.push_back(std::make_unique<Block>());
        return blocks_.back().get();
    }

    void giveBack(Block* block) {
        std::lock_guard lock(mutex_);
        spare_.push_back(block);
    }

    Family& familyNamed(std::string_view name, std::string_view help, Kind type) {
        for (Family& f : families_) {
            if (f.Name == name) return f;
        }
        families_.push_back(Family{std::string(name), std::string(help), type, {}});
        return families_.back();
    }

    std::uint64_t sumLocked(std::uint32_t slot) const {
        std::uint64_t total = 0;
        for (const auto& block : blocks_)
            total += block->Slots[slot].load(std::memory_order_relaxed);
        return total;
    }

    double sumDoubleLocked(std::uint32_t slot) const {
        double total = 0;
        for (const auto& block : blocks_) {
            total += std::bit_cast<double>(block->Slots[slot].load(std::memory_order_relaxed));
        }
        return total;
    }

    // `read`: the value of a series read by a function, read before the lock was taken.
    void writeSeries(std::string& out, const Family& f, const Series& s, double read) const {
        const auto open = [&](std::string_view suffix) {
            out.append(f.Name).append(suffix);
            if (!s.Labels.empty()) out.append("{").append(s.Labels).append("}");
            out += ' ';
        };
        if (f.Type == Kind::Counter && !s.Read) {
            open("");
            appendCount(out, sumLocked(s.Slot));
            out += '\n';
            return;
        }
        if (s.Read) {
            open("");
            appendNumber(out, read);
            out += '\n';
            return;
        }
        std::uint64_t cumulative = 0;
        for (std::uint32_t b = 0; b <= s.Buckets; ++b) {
            cumulative += sumLocked(s.Slot + b);
            out.append(f.Name).append("_bucket{").append(s.Labels);
            if (!s.Labels.empty()) out += ',';
            out.append("le=\"");
            appendNumber(out, b < s.Buckets ? s.Bounds[b] : INFINITY);
            out.append("\"} ");
            appendCount(out, cumulative);
            out += '\n';
        }
        open("_sum");
        appendNumber(out, sumDoubleLocked(s.Slot + s.Buckets + 1));
        out += '\n';
        open("_count");
        appendCount(out, cumulative);
        out += '\n';
    }

    // Held by a scrape from before its reads to its end, and by forget: a series of a Scope is
    // never read after the Scope is gone. Taken before mutex_.
    std::mutex readingMutex_;
    std::mutex mutex_;
    std::deque<Family> families_;
    std::deque<std::vector<double>> bounds_;  // stable addresses for Histogram::bounds_
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Block*> spare_;
    std::uint32_t next_ = 0;
};

// The owner's own read-modify-write of its slot: no other thread writes it.
void bump(std::atomic<std::uint64_t>& slot, std::uint64_t n) noexcept {
    slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

constexpr double LATENCY_BUCKETS[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                      1,     2.5,  5,     10,   20,  40};

}  // namespace

Counter::Counter(std::string_view family, std::string_view help, Labels labels)
    : slot_(Registry::Instance().add(family, help, Kind::Counter, labels, 1, {}, {}, nullptr)) {}

void Counter::Add(std::uint64_t n) const noexcept {
    bump(Registry::Instance().mine().Slots[slot_], n);
}

std::uint64_t Counter::Value() const noexcept { return Registry::Instance().sum(slot_); }

Histogram::Histogram(std::string_view family, std::string_view help, std::span<const double> bounds,
                     Labels labels)
    : buckets_(static_cast<std::uint32_t>(bounds.size())), bounds_(nullptr) {
    // The buckets, +Inf, and the sum.
    slot_ = Registry::Instance().add(family, help, Kind::Histogram, labels, buckets_ + 2, bounds,
                                     {}, &bounds_);
}

void Histogram::Observe(double value) const noexcept {
    std::uint32_t bucket = 0;
    while (bucket < buckets_ && value > bounds_[bucket]) ++bucket;
    Block& block = Registry::Instance().mine();
    bump(block.Slots[slot_ + bucket], 1);
    auto& sum = block.Slots[slot_ + buckets_ + 1];
    sum.store(std::bit_cast<std::uint64_t>(
                  std::bit_cast<double>(sum.load(std::memory_order_relaxed)) + value),
              std::memory_order_relaxed);
}

std::uint64_t Histogram::Count() const noexcept {
    std::uint64_t total = 0;
    for (std::uint32_t b = 0; b <= buckets_; ++b) total += Registry::Instance().sum(slot_ + b);
    return total;
}

void Gauge(std::string_view family, std::string_view help, std::function<double()> read,
           Labels labels) {
    Registry::Instance().add(family, help, Kind::Gauge, labels, 0, {}, std::move(read), nullptr);
}

void CounterFunction(std::string_view family, std::string_view help, std::function<double()> read,
                     Labels labels) {
    Registry::Instance().add(family, help, Kind::Counter, labels, 0, {}, std::move(read), nullptr);
}

namespace {
std::atomic<std::uint64_t> nextScope{1};
}  // namespace

Scope::Scope() : id_(nextScope.fetch_add(1, std::memory_order_relaxed)) {}

Scope::~Scope() { Registry::Instance().forget(id_); }

void Scope::Gauge(std::string_view family, std::string_view help, std::function<double()> read,
                  Labels labels) {
    Registry::Instance().add(family, help, Kind::Gauge, labels, 0, {}, std::move(read), nullptr,
                             id_);
}

void Scope::CounterFunction(std::string_view family, std::string_view help,
                            std::function<double()> read, Labels labels) {
    Registry::Instance().add(family, help, Kind::Counter, labels, 0, {}, std::move(read), nullptr,
                             id_);
}

std::string Scrape() { return Registry::Instance().scrape(); }

std::span<const double> LatencyBuckets() noexcept { return LATENCY_BUCKETS; }

namespace {

constexpr std::string_view OUTSIDE_REQUESTS = "cardbot_outside_requests_total";
constexpr std::string_view OUTSIDE_REQUESTS_HELP =
    "Requests to outside services, by how they ended.";
constexpr std::string_view OUTSIDE_LATENCY = "cardbot_outside_request_seconds";
constexpr std::string_view OUTSIDE_LATENCY_HELP =
    "Time of requests to outside services, from when the client took them to their outcome.";

std::vector<Counter> resultCounters(std::string_view service,
                                    std::span<const char* const> results) {
    std::vector<Counter> counters;
    counters.reserve(results.size());
    for (const char* result : results) {
        counters.emplace_back(OUTSIDE_REQUESTS, OUTSIDE_REQUESTS_HELP,
                              Labels{{"service", service}, {"result", result}});
    }
    return counters;
}

}  // namespace

// The counters first: the page lists the families in the order they were first made.
OutsideRequests::OutsideRequests(std::string_view service, std::span<const char* const> results)
    : counts_(resultCounters(service, results)),
      latency_(OUTSIDE_LATENCY, OUTSIDE_LATENCY_HELP, LatencyBuckets(), {{"service", service}}) {}

void OutsideRequests::Count(std::size_t result,
                            std::chrono::steady_clock::duration took) const noexcept {
    counts_[result].Add();
    latency_.Observe(std::chrono::duration<double>(took).count());
}

}  // namespace platform::metrics
