// The Debian package that scripts/package builds (ctest builds it first, into
// CARDBOT_PACKAGE_DIR): what it holds, what its control files say, the unit and the binary as
// installed, lintian's verdict, and its maintainer scripts run for real by dpkg (install, upgrade,
// purge) in overlays of /etc, /usr and /var that leave the machine as it was.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/tools.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testsupport::RunTool;

std::string architecture() {
    auto run = RunTool({"dpkg", "--print-architecture"});
    while (!run.Output.empty() && run.Output.back() == '\n') run.Output.pop_back();
    return run.Output;
}

// The .deb of CMakeLists.txt's version, the name scripts/package gives it.
const fs::path& package() {
    static const fs::path path =
        fs::path(CARDBOT_PACKAGE_DIR) / ("cardbot_" CARDBOT_VERSION "_" + architecture() + ".deb");
    return path;
}

class Package : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(package()))
            << package() << " is missing: ctest builds it first (deploy_package_build), or run "
            << "scripts/package " << CARDBOT_PACKAGE_DIR;
    }
};

// One entry of the package's file tree as `dpkg-deb -c` lists it.
struct Entry {
    std::string Mode;   // "-rwxr-xr-x"
    std::string Owner;  // "root/root"
};

std::map<std::string, Entry> contents() {
    const auto run = RunTool({"dpkg-deb", "-c", package().string()});
    EXPECT_TRUE(run.Succeeded()) << run.Output;
    std::map<std::string, Entry> out;
    std::istringstream lines(run.Output);
    std::string mode, owner, size, date, time, path;
    std::string rest;
    while (lines >> mode >> owner >> size >> date >> time >> path) {
        std::getline(lines, rest);  // " -> target" of a link
        out[path] = {mode, owner};
    }
    return out;
}

struct EntryCase {
    const char* Name;
    const char* Path;
    const char* Mode;
};
using testsupport::PrintTo;

// Owned by root, as dpkg makes every file unless told otherwise.
const EntryCase ENTRIES[] = {
    {"Binary", "./usr/bin/cardbot", "-rwxr-xr-x"},
    {"Unit", "./lib/systemd/system/cardbot.service", "-rw-r--r--"},
    // The token and the secret key: no one but root and the bot's group (postinst).
    {"EnvironmentFile", "./etc/cardbot/cardbot.env", "-rw-r-----"},
    {"ManPage", "./usr/share/man/man1/cardbot.1.gz", "-rw-r--r--"},
    {"Readme", "./usr/share/doc/cardbot/README.md.gz", "-rw-r--r--"},
    {"Copyright", "./usr/share/doc/cardbot/copyright", "-rw-r--r--"},
};

class PackageEntry : public Package, public testing::WithParamInterface<EntryCase> {};

TEST_P(PackageEntry, IsThereWithItsMode) {
    const auto entries = contents();
    const auto it = entries.find(GetParam().Path);
    ASSERT_NE(it, entries.end()) << GetParam().Path;
    EXPECT_EQ(it->second.Mode, GetParam().Mode);
    EXPECT_EQ(it->second.Owner, "root/root");
}

INSTANTIATE_TEST_SUITE_P(Files, PackageEntry, testing::ValuesIn(ENTRIES), testsupport::CaseName());

// Nothing where an operator's own files live (/usr/local), no configuration but the
// environment file, and no /var: systemd makes the state directory for the bot's user.
TEST_F(Package, HoldsNothingElseOutsideUsr) {
    for (const auto& [path, entry] : contents()) {
        if (entry.Mode.front() == 'd') continue;
        EXPECT_FALSE(path.starts_with("./usr/local/")) << path;
        EXPECT_FALSE(path.starts_with("./var/")) << path;
        if (path.starts_with("./etc/")) {
            EXPECT_EQ(path, "./etc/cardbot/cardbot.env");
        }
    }
}

// The control file: CMakeLists.txt's version, this machine's architecture, the libraries the
// binary links (found by dh_shlibdeps) and adduser for postinst; the environment file is the
// only conffile, so dpkg keeps an operator's edits through upgrades.
TEST_F(Package, ControlNamesTheVersionTheDependenciesAndTheConffile) {
    const auto fields = RunTool(
        {"dpkg-deb", "-f", package().string(), "Package", "Version", "Architecture", "Depends"});
    ASSERT_TRUE(fields.Succeeded()) << fields.Output;
    EXPECT_THAT(fields.Output, HasSubstr("Package: cardbot\n"));
    EXPECT_THAT(fields.Output, HasSubstr("Version: " CARDBOT_VERSION "\n"));
    EXPECT_THAT(fields.Output, HasSubstr("Architecture: " + architecture() + "\n"));
    for (const char* dependency : {"adduser", "libcurl4", "libhiredis0.14", "libicu72"}) {
        EXPECT_THAT(fields.Output, HasSubstr(dependency));
    }

    const testsupport::TempDir control;
    const auto extracted = RunTool({"dpkg-deb", "-e", package().string(), control.Path().string()});
    ASSERT_TRUE(extracted.Succeeded()) << extracted.Output;
    EXPECT_EQ(testsupport::ReadFile(control.Path() / "conffiles"), "/etc/cardbot/cardbot.env\n");
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        const auto check = RunTool({"sh", "-n", (control.Path() / script).string()});
        EXPECT_TRUE(check.Succeeded()) << script << ": " << check.Output;
    }
}

// The unit as installed runs the packaged binary, as the bot's user, with its environment file
// and state directory; systemd takes it (with ExecStart pointed at the extracted binary, as
// /usr/bin/cardbot is not on this machine), and the binary runs with the libraries it needs.
TEST_F(Package, TheUnitRunsThePackagedBinary) {
    const testsupport::TempDir root;
    const auto extracted = RunTool({"dpkg-deb", "-x", package().string(), root.Path().string()});
    ASSERT_TRUE(extracted.Succeeded()) << extracted.Output;
    const std::string unit =
        testsupport::ReadFile(root.Path() / "lib/systemd/system/cardbot.service");
    for (const char* line :
         {"\nExecStart=/usr/bin/cardbot\n", "\nUser=cardbot\n", "\nStateDirectory=cardbot\n",
          "\nEnvironmentFile=/etc/cardbot/cardbot.env\n", "\nDocumentation=man:cardbot(1)\n"}) {
        EXPECT_THAT(unit, HasSubstr(line));
    }
    EXPECT_THAT(unit, Not(testing::ContainsRegex("(^|\n)[^#\n]*/usr/local/")));

    const fs::path binary = root.Path() / "usr/bin/cardbot";
    const auto verified = testsupport::VerifyUnit(unit, binary, root.Path());
    EXPECT_TRUE(verified.Succeeded()) << verified.Output;
    EXPECT_EQ(verified.Output, "");

    const auto version = RunTool({binary.string(), "--version"});
    EXPECT_TRUE(version.Succeeded()) << version.Output;
    EXPECT_EQ(version.Output, "cardbot " CARDBOT_VERSION "\n");
}

// lintian's errors and warnings; what remains is explained in debian/cardbot.lintian-overrides.
TEST_F(Package, LintianFindsNothing) {
    const auto run = RunTool({"lintian", "--fail-on", "error,warning", package().string()});
    EXPECT_TRUE(run.Succeeded()) << run.Output;
    EXPECT_THAT(run.Output, Not(testing::ContainsRegex("(^|\n)[EW]: ")));
}

// dpkg itself, as root, in a mount namespace where /etc, /usr and /var are overlays (what it
// writes stays in this test's folder) and /run is empty, so that no systemd is seen and nothing
// is started: each command mounts the same overlays again, so the next one finds what the last
// one left.
class InstalledPackage : public Package {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installs the package with dpkg in overlays of /etc, /usr and /var, "
                            "which needs root";
        }
        Package::SetUp();
        if (HasFatalFailure()) return;
        // Overlays need an upper layer on a file system that takes them (not an overlay itself).
        if (const auto probe = run("true"); !probe.Succeeded()) {
            GTEST_SKIP() << "cannot overlay /etc, /usr and /var in " << layers_.Path() << ": "
                         << probe.Output;
        }
    }

    testsupport::ToolRun run(const std::string& script) const {
        static constexpr const char* MOUNTS =
            "for d in etc usr var; do"
            "  mkdir -p \"$0/$d/upper\" \"$0/$d/work\" &&"
            "  mount -t overlay overlay"
            "    -o \"lowerdir=/$d,upperdir=$0/$d/upper,workdir=$0/$d/work\" \"/$d\" || exit 125;"
            " done;"
            " mount -t tmpfs tmpfs /run || exit 125;"
            " exec sh -c \"$1\"";
        return RunTool(
            testsupport::InOwnMounts({"sh", "-c", MOUNTS, layers_.Path().string(), script}),
            {"DEBIAN_FRONTEND=noninteractive"});
    }

    // What the maintainer scripts made: the user's home and shell, the environment file's mode
    // and owners, the unit enabled.
    std::string facts() const {
        const auto r =
            run("getent passwd cardbot | cut -d: -f6,7;"
                " stat -c '%a %U %G' /etc/cardbot/cardbot.env;"
                " readlink /etc/systemd/system/multi-user.target.wants/cardbot.service");
        return r.Output;
    }

    testsupport::TempDir layers_;
};

TEST_F(InstalledPackage, InstallUpgradeAndPurge) {
    const std::string deb = package().string();
    const std::string installed =
        "/nonexistent:/usr/sbin/nologin\n"
        "640 root cardbot\n"
        "/lib/systemd/system/cardbot.service\n";

    auto step = run("dpkg -i " + deb);
    ASSERT_TRUE(step.Succeeded()) << step.Output;
    EXPECT_EQ(facts(), installed);
    step = run("test \"$(id -u cardbot)\" -lt 1000");
    EXPECT_TRUE(step.Succeeded()) << "cardbot is not a system user";

    // An upgrade keeps the operator's settings and their protection. (dpkg would ask about a
    // conffile that changed on both sides, and fail on the closed standard input.)
    step = run("echo VK_TOKEN=kept >> /etc/cardbot/cardbot.env && dpkg -i " + deb);
    ASSERT_TRUE(step.Succeeded()) << step.Output;
    EXPECT_EQ(facts(), installed);
    EXPECT_EQ(run("grep -x VK_TOKEN=kept /etc/cardbot/cardbot.env").Output, "VK_TOKEN=kept\n");

    // The card index systemd's StateDirectory would hold; a purge takes it with the settings.
    step = run("mkdir -p /var/lib/cardbot && touch /var/lib/cardbot/index && dpkg --purge cardbot");
    ASSERT_TRUE(step.Succeeded()) << step.Output;
    // What is left of it: nothing (the user stays, as Debian keeps system users).
    step =
        run("for p in /etc/cardbot /var/lib/cardbot"
            " /etc/systemd/system/multi-user.target.wants/cardbot.service; do"
            "  if test -e $p; then echo $p; fi;"
            " done;"
            " dpkg-statoverride --list | grep cardbot; true");
    EXPECT_TRUE(step.Succeeded()) << step.Output;
    EXPECT_EQ(step.Output, "");
}

}  // namespace
