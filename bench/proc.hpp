#pragma once

// What the benchmarks read about processes, threads and the machine: CPU time from getrusage and
// wait4, and from /proc for processes and threads that are not the caller (another process, or
// the threads of one name in this one); memory from /proc/PID/status; the machine's busy time
// and load average. Header-only: each benchmark is one small program.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bench {

inline double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User plus system time of a getrusage or wait4 reading.
inline double CpuSeconds(const rusage& usage) {
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// CPU seconds of the calling thread so far.
inline double CallingThreadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return CpuSeconds(usage);
}

inline std::string FirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

inline double ClockTick() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// utime + stime of a process or one thread, from its stat file; 0 when it cannot be read (the
// thread has ended). The kernel counts in clock ticks, 10 ms here, which is fine over a second of
// work. Fields are counted from the last ')', since the command name in parentheses may hold
// spaces and parentheses of its own.
inline double StatCpu(const std::filesystem::path& stat) {
    const std::string line = FirstLine(stat);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / ClockTick();
}

inline std::filesystem::path ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

inline double ProcessCpu(pid_t pid) { return StatCpu(ProcDir(pid) / "stat"); }

// A field of /proc/PID/status that the kernel gives in kB ("VmRSS", "VmHWM"); -1 when the
// process or the field is not there.
inline long StatusKb(pid_t pid, std::string_view field) {
    std::ifstream in(ProcDir(pid) / "status");
    for (std::string line; std::getline(in, line);) {
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Resets the peak resident size the kernel reports for `pid` (VmHWM) to its resident size now
// (clear_refs: the caller's own process, or another one as root).
inline void ResetPeak(pid_t pid) { std::ofstream(ProcDir(pid) / "clear_refs") << "5"; }

// One thread at one moment: its name as the kernel keeps it (comm: what pthread_setname_np set,
// else the name inherited from the thread that started it) and its CPU seconds so far.
struct ThreadTime {
    pid_t Tid = 0;
    std::string Name;
    double Cpu = 0;
};

// Every thread of `pid` now; none when the process is gone.
inline std::vector<ThreadTime> ThreadTimes(pid_t pid) {
    std::vector<ThreadTime> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(ProcDir(pid) / "task", ec)) {
        threads.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())),
                           FirstLine(task.path() / "comm"), StatCpu(task.path() / "stat")});
    }
    return threads;
}

// CPU seconds of the threads of `pid` named `name`, those that still run.
inline double NamedThreadsCpu(pid_t pid, std::string_view name) {
    double seconds = 0;
    for (const auto& thread : ThreadTimes(pid)) {
        if (thread.Name == name) seconds += thread.Cpu;
    }
    return seconds;
}

// Names the calling thread for as long as it lives (at most 15 bytes: the kernel's limit) and
// then gives it its old name back. A thread takes its name from the thread that starts it, so
// the threads that a constructor starts in this scope carry the name too: that is how the
// threads of a test fake, which does not name them, are told apart in /proc.
class ScopedThreadName {
public:
    explicit ScopedThreadName(const char* name) {
        pthread_getname_np(pthread_self(), old_.data(), old_.size());
        pthread_setname_np(pthread_self(), name);
    }
    ~ScopedThreadName() { pthread_setname_np(pthread_self(), old_.data()); }
    ScopedThreadName(const ScopedThreadName&) = delete;
    ScopedThreadName& operator=(const ScopedThreadName&) = delete;

private:
    std::array<char, 16> old_{};
};

// The time all CPUs of the machine have spent, from the first line of /proc/stat.
struct MachineCpu {
    double Busy = 0;   // CPU seconds, every CPU, not idle and not waiting for I/O
    double Total = 0;  // the same with idle and iowait
};

inline MachineCpu ReadMachineCpu() {
    std::istringstream fields(FirstLine("/proc/stat"));
    std::string label;
    fields >> label;
    // user nice system idle iowait irq softirq steal; guest time is already in user and nice
    std::vector<unsigned long long> ticks;
    for (unsigned long long x; fields >> x;) ticks.push_back(x);
    MachineCpu machine;
    for (std::size_t i = 0; i < ticks.size() && i < 8; ++i) {
        machine.Total += static_cast<double>(ticks[i]) / ClockTick();
    }
    const auto idle = ticks.size() > 4 ? ticks[3] + ticks[4] : 0;
    machine.Busy = machine.Total - static_cast<double>(idle) / ClockTick();
    return machine;
}

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them ("4.51 3.20 2.80").
inline std::string LoadAverage() {
    std::istringstream fields(FirstLine("/proc/loadavg"));
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace bench
