// A settings save killed at any moment leaves the old file or the new one, whole: a child
// saves two different tables in turn without pause and is killed at varying moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/settings/settings.h"

namespace vantik {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SettingsKill, SaveKilledAtAnyMomentLeavesAWholeFile) {
    const fs::path folder =
        fs::temp_directory_path() / ("vantik-settings-kill-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string path = (folder / "vantik.ini").string();

    SettingsTable first;
    settings_init(first, path);
    first.set_last_host("first.example");
    first.set_last_port(1);
    SettingsTable second;
    settings_init(second, path);
    second.set_last_host(std::string(250, 'h'));
    second.set_last_phonebook("/home/someone/" + std::string(200, 'p') + ".csv");
    second.set_last_port(57011);
    second.set_x_position(-32000);
    second.set_topmost(true);

    ASSERT_TRUE(settings_write_file(second));
    const std::string second_text = read_text(path);
    ASSERT_TRUE(settings_write_file(first));
    const std::string first_text = read_text(path);
    ASSERT_NE(first_text, second_text);

    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                settings_write_file(second);
                settings_write_file(first);
            }
        }
        ::usleep(static_cast<useconds_t>(300 + 400 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = read_text(path);
        ASSERT_TRUE(text == first_text || text == second_text)
            << "round " << round << ": " << text.size() << " bytes";

        // What was saved also reads back as one of the two tables.
        SettingsTable loaded;
        settings_init(loaded, path);
        EXPECT_TRUE(loaded.last_host() == first.last_host() ||
                    loaded.last_host() == second.last_host());
        EXPECT_EQ(loaded.last_port() == 1, loaded.last_host() == first.last_host());
    }
    // Killed saves may leave temporary files behind, never anything else.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "vantik.ini" || name.rfind("vantik.ini.tmp-", 0) == 0) << name;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace vantik
