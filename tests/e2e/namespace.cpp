/*
 * Moves the process into new namespaces, adding a user namespace when permission is refused, and
 * then brings lo up with an ioctl. A failure ends the sequence at once and comes back as text
 * built from errno. SetUp keeps the result in one file-wide variable that Problem hands to the
 * tests.
 */
#include "e2e/namespace.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Starts as a failure, so a test that asks before SetUp has run is skipped.
std::optional<std::string> problem = std::string("the environment was not set up");

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

std::optional<std::string> loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> result;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        result = failure("reading the flags of lo");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) result = failure("setting lo up");
    }
    ::close(fd);
    return result;
}

}  // namespace

std::optional<std::string> EnterPrivateNetwork(bool mounts) {
    const int flags = CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0);
    if (::unshare(flags) != 0) {
        if (errno != EPERM) return failure("unshare");
        // Not privileged: a user namespace where this process is root owns the new ones.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(flags | CLONE_NEWUSER) != 0) return failure("unshare with a user namespace");
        // Without privilege the kernel accepts a gid_map only after setgroups is denied, so that
        // write comes first. A map line is inside id, outside id, count: "0 1000 1" makes uid 1000
        // root inside.
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return failure("mapping the user");
        }
    }
    // Without this, mounts that were shared could still pass mount events to and from the
    // namespace they were copied from.
    if (mounts && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failure("making mounts private");
    }
    return loopbackUp();
}

void PrivateNetwork::SetUp() { problem = EnterPrivateNetwork(mounts_); }

const std::optional<std::string>& PrivateNetwork::Problem() { return problem; }

}  // namespace testsupport
