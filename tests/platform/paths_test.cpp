#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantik {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ExtensionReplacesTheLastDotOfTheFileName) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/opt/vantik/vantik", "/opt/vantik/vantik.ini"},
        {"/opt/vantik/viewer.exe", "/opt/vantik/viewer.ini"},
        {"/opt/vantik/viewer.2.exe", "/opt/vantik/viewer.2.ini"},
        {"/opt/vantik-2.0/vantik", "/opt/vantik-2.0/vantik.ini"},  // a dot in a folder counts not
        {"/opt/bin/.hidden", "/opt/bin/.ini"},
        {"viewer.exe", "viewer.ini"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_extension(c.path, ".ini"), c.expected) << c.path;
    }
}

TEST(Paths, FallbackFolderWhenTheExecutablesFolderIsNotWritable) {
    const struct {
        bool writable;
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {true, "/x", "/home/u", "/opt/app/vantik.csv"},
        {false, "/x/config", "/home/u", "/x/config/vantik/vantik.csv"},
        {false, nullptr, "/home/u", "/home/u/.config/vantik/vantik.csv"},
        {false, "", "/home/u", "/home/u/.config/vantik/vantik.csv"},
        {false, "relative/dir", "/home/u", "/home/u/.config/vantik/vantik.csv"},
        {false, nullptr, nullptr, "/opt/app/vantik.csv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_path_for("/opt/app/vantik", ".csv", c.writable, c.xdg, c.home),
                  c.expected);
    }
}

TEST(Paths, ExecutablePathIsThisTestProgram) {
    const std::string path = executable_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).filename(), "paths_test");
    EXPECT_EQ(config_file_path(".ini"), path + ".ini");  // the build folder is writable
}

class AtomicReplace : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantik-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ / "file.csv";
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::size_t files_in_folder() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
    fs::path path_;
};

TEST_F(AtomicReplace, WritesTheNewContentWithTheGivenMode) {
    std::ofstream(path_) << "old";
    ::chmod(path_.c_str(), 0644);
    ASSERT_TRUE(replace_file_atomically(
        path_, 0600, [](std::FILE* file) { return std::fputs("new", file) >= 0; }));
    EXPECT_EQ(read(path_), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(files_in_folder(), 1u) << "no temporary file is left";
}

TEST_F(AtomicReplace, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    std::ofstream(path_) << "old";
    EXPECT_FALSE(replace_file_atomically(path_, 0600, [](std::FILE* file) {
        std::fputs("half of the new", file);
        return false;
    }));
    EXPECT_EQ(read(path_), "old");
    EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(AtomicReplace, RefusesTargetsThatCannotBeReplaced) {
    fs::create_directory(folder_ / "occupied");
    std::ofstream(folder_ / "occupied" / "inside") << "x";
    const auto write = [](std::FILE* file) { return std::fputs("new", file) >= 0; };
    EXPECT_FALSE(replace_file_atomically(folder_ / "missing" / "file.csv", 0600, write));
    EXPECT_FALSE(replace_file_atomically(folder_ / "occupied", 0600, write));
    EXPECT_EQ(read(folder_ / "occupied" / "inside"), "x");
    EXPECT_EQ(files_in_folder(), 1u) << "the temporary is removed when the rename fails";
}

}  // namespace
}  // namespace vantik
