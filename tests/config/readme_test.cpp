// The README's "Settings" tables are the operators' list: every variable there is one the bot
// reads, and every variable the bot reads is there.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_line.hpp"
#include "config/settings.hpp"
#include "support/read_file.hpp"

namespace {

using Names = std::set<std::string, std::less<>>;

// The first column (`NAME`) of each table in the README's "## Settings" section, table by table.
std::vector<Names> settingsTables(const std::string& readme) {
    std::vector<Names> tables;
    const auto start = readme.find("\n## Settings\n");
    if (start == std::string::npos) return tables;
    const auto end = readme.find("\n## ", start + 1);
    std::string_view section(readme);
    section = section.substr(start, end == std::string::npos ? end : end - start);
    bool inTable = false;
    while (!section.empty()) {
        const auto lineEnd = section.find('\n');
        const std::string_view line = section.substr(0, lineEnd);
        section.remove_prefix(lineEnd == std::string_view::npos ? section.size() : lineEnd + 1);
        if (!line.starts_with('|')) {
            inTable = false;
            continue;
        }
        if (!inTable) tables.emplace_back();  // its header row
        inTable = true;
        if (!line.starts_with("| `")) continue;
        const auto close = line.find('`', 3);
        if (close != std::string_view::npos) tables.back().emplace(line.substr(3, close - 3));
    }
    return tables;
}

void expectSame(const Names& readme, const Names& bot, const char* which) {
    for (const auto& name : readme) {
        EXPECT_TRUE(bot.contains(name))
            << name << ": in the README's table of " << which << ", not read by the bot";
    }
    for (const auto& name : bot) {
        EXPECT_TRUE(readme.contains(name))
            << name << ": read by the bot, missing from the README's table of " << which;
    }
}

TEST(Readme, SettingsTablesListWhatTheBotReads) {
    const auto tables = settingsTables(testsupport::ReadFile(CARDBOT_SOURCE_DIR "/README.md"));
    ASSERT_EQ(tables.size(), 2u) << "the VK values, then every other setting";
    Names vk;
    for (const auto& variable : config::VkVariables()) vk.emplace(variable.Name);
    Names settings;
    for (const auto& setting : config::Table()) settings.emplace(setting.Name);
    expectSame(tables[0], vk, "the VK values");
    expectSame(tables[1], settings, "settings");
}

}  // namespace
