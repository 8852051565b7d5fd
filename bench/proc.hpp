#pragma once

// CPU time as the benchmarks read it: from getrusage and wait4, and from /proc for processes and
// threads that are not the caller (another process, or one named thread of this one).

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User plus system time of a getrusage or wait4 reading.
inline double CpuSeconds(const rusage& usage) {
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

inline std::string FirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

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
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::filesystem::path TaskDir(pid_t pid) { return "/proc/" + std::to_string(pid) + "/task"; }

inline double ProcessCpu(pid_t pid) { return StatCpu("/proc/" + std::to_string(pid) + "/stat"); }

inline double ThreadCpu(pid_t pid, pid_t tid) {
    return StatCpu(TaskDir(pid) / std::to_string(tid) / "stat");
}

}  // namespace bench
