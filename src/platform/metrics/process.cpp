// The process figures every page carries (RegisterProcessGauges), read from the kernel on the
// scrape.
#include "platform/metrics/registry.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace platform::metrics {
namespace {

// The whole file's text, or "" when it cannot be read.
std::string readSmallFile(const char* path) {
    std::string text;
    if (std::FILE* f = std::fopen(path, "re")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// The first two numbers of /proc/self/statm, in pages: the size of the address space, and what
// of it is resident. Zeros when it cannot be read.
std::pair<double, double> memoryPages() {
    const std::string statm = readSmallFile("/proc/self/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const char* at = statm.data();
    const char* end = statm.data() + statm.size();
    at = std::from_chars(at, end, size).ptr;
    if (at < end && *at == ' ') std::from_chars(at + 1, end, resident);
    return {static_cast<double>(size), static_cast<double>(resident)};
}

double pageBytes() { return static_cast<double>(::sysconf(_SC_PAGESIZE)); }

double residentBytes() { return memoryPages().second * pageBytes(); }

double virtualBytes() { return memoryPages().first * pageBytes(); }

// Read on the scrape, which runs on the admin listener's own loop. Linux 6.2 and later give the
// count as the size of /proc/self/fd, one call whatever the count; before, the size is 0 and the
// folder is listed, an entry per descriptor (tens of thousands with many connections).
double openFiles() {
    struct stat folder {};
    if (::stat("/proc/self/fd", &folder) == 0 && folder.st_size > 0) {
        return static_cast<double>(folder.st_size);
    }
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the descriptor of the listing itself
}

// The soft limit, which the server raises to the hard one at start: what open_fds runs into.
double maxFiles() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<double>(limit.rlim_cur);
}

double cpuSeconds() {
    timespec used{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

// When the kernel started this process: its start in clock ticks after boot (the 22nd field of
// /proc/self/stat; the name in parentheses, the 2nd, may hold blanks and parentheses itself) and
// the boot time of /proc/stat. Nothing when either cannot be read.
std::optional<double> kernelStartTime() {
    const std::string stat = readSmallFile("/proc/self/stat");
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    // After the name: the 3rd field (the state) and on; the 22nd is the 20th of those.
    std::size_t at = nameEnd + 1;
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    unsigned long long ticks = 0;
    if (std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), ticks).ec != std::errc()) {
        return std::nullopt;
    }
    const std::string system = readSmallFile("/proc/stat");
    const auto line = system.find("\nbtime ");
    if (line == std::string::npos) return std::nullopt;
    const char* begin = system.data() + line + 7;
    unsigned long long boot = 0;
    if (std::from_chars(begin, system.data() + system.size(), boot).ec != std::errc()) {
        return std::nullopt;
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

}  // namespace

void RegisterProcessGauges(Scope& scope) {
    // Read once: the start does not move. Without /proc, the time of this call stands for it.
    const double started = kernelStartTime().value_or(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    scope.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes);
    scope.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", virtualBytes);
    scope.Gauge("process_open_fds", "Number of open file descriptors.", openFiles);
    scope.Gauge("process_max_fds", "Maximum number of open file descriptors.", maxFiles);
    scope.CounterFunction("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", cpuSeconds);
    scope.Gauge("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.",
                [started] { return started; });
}

}  // namespace platform::metrics
