/*
 * Tests the path helpers: replacing a file name's extension, choosing where a config file goes
 * when the executable's folder cannot be written, finding the running executable, and
 * replace_file_atomically. Each atomic-replace test works in a fresh temporary folder made in
 * SetUp and deleted in TearDown. Each checks the target's content and mode and that no temporary
 * file is left beside it. The last test runs saves in a forked child that cannot create files in
 * the folder, to check the in-place rewrite used when no new file can be made.
 */
#include "platform/paths.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
        // Only the part after the last slash is searched for a dot, so /opt/vantik-2.0/vantik
        // gains .ini rather than losing "0/vantik". A hidden name's leading dot counts as the
        // extension: .hidden becomes .ini.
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
        // With a writable folder the file sits beside the executable. Otherwise the xdg argument
        // is used only when it is a non-empty absolute path, then home/.config, and with neither
        // the executable's folder is still chosen. E.g. xdg "relative/dir" is skipped, giving
        // /home/u/.config/vantik/vantik.csv.
        EXPECT_EQ(config_path_for("/opt/app/vantik", ".csv", c.writable, c.xdg, c.home),
                  c.expected);
    }
}

TEST(Paths, ExecutablePathIsThisTestProgram) {
    const std::string path = executable_path();
    ASSERT_FALSE(path.empty());
    // Depends on the test binary being named paths_test. Because that name has no dot,
    // config_file_path simply appends .ini to the full path.
    EXPECT_EQ(fs::path(path).filename(), "paths_test");
    EXPECT_EQ(config_file_path(".ini"), path + ".ini");  // the build folder is writable
}

class AtomicReplace : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the array must be writable, and afterwards it
        // holds the created folder's name.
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
    // Counts every entry of the test folder, links and subfolders included; the tests use it to
    // show no temporary file was left behind.
    std::size_t files_in_folder() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
    fs::path path_;
};

TEST_F(AtomicReplace, WritesTheNewContentWithTheGivenMode) {
    // The temporary ofstream is destroyed at the end of the statement, which closes the file
    // before the chmod and the save.
    std::ofstream(path_) << "old";
    ::chmod(path_.c_str(), 0644);
    ASSERT_TRUE(replace_file_atomically(
        path_, 0600, [](std::FILE* file) { return std::fputs("new", file) >= 0; }));
    EXPECT_EQ(read(path_), "new");
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // Getting 0600 rather than the old 0644 shows the file was replaced, since a rewrite in place
    // keeps its mode, as the last test checks.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(files_in_folder(), 1u) << "no temporary file is left";
}

TEST_F(AtomicReplace, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    std::ofstream(path_) << "old";
    EXPECT_FALSE(replace_file_atomically(path_, 0600, [](std::FILE* file) {
        std::fputs("half of the new", file);
        // Returning false after a partial write must abandon the temporary and leave the old
        // content untouched.
        return false;
    }));
    EXPECT_EQ(read(path_), "old");
    EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(AtomicReplace, RefusesTargetsThatCannotBeReplaced) {
    fs::create_directory(folder_ / "occupied");
    std::ofstream(folder_ / "occupied" / "inside") << "x";
    const auto write = [](std::FILE* file) { return std::fputs("new", file) >= 0; };
    // A missing parent folder and a target that is a non-empty directory both fail, and the
    // directory's content stays as it was.
    EXPECT_FALSE(replace_file_atomically(folder_ / "missing" / "file.csv", 0600, write));
    EXPECT_FALSE(replace_file_atomically(folder_ / "occupied", 0600, write));
    EXPECT_EQ(read(folder_ / "occupied" / "inside"), "x");
    EXPECT_EQ(files_in_folder(), 1u) << "the temporary is removed when the rename fails";
}

// Captures text by value so the callback stays valid after the caller's string is gone.
std::function<bool(std::FILE*)> writing(const std::string& text) {
    return [text](std::FILE* file) { return std::fputs(text.c_str(), file) >= 0; };
}

TEST_F(AtomicReplace, SavesThroughSymbolicLinksWhichStay) {
    const fs::path elsewhere = folder_ / "elsewhere";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "real.csv") << "old";
    ::chmod((elsewhere / "real.csv").c_str(), 0644);
    struct Case {
        const char* what;
        fs::path link;
        fs::path link_to;
        fs::path target;  // the file that gets the new text
    };
    const Case cases[] = {
        {"absolute link", folder_ / "absolute.csv", elsewhere / "real.csv", elsewhere / "real.csv"},
        {"relative link", folder_ / "relative.csv", "elsewhere/real.csv", elsewhere / "real.csv"},
        {"link to a link", folder_ / "chain.csv", "relative.csv", elsewhere / "real.csv"},
        {"link to a file not there yet", folder_ / "dangling.csv", "elsewhere/new.csv",
         elsewhere / "new.csv"},
    };
    // The cases run in order and share the folder: the chain case links to relative.csv, made by
    // the case before it, and the dangling case creates elsewhere/new.csv.
    for (const Case& c : cases) {
        fs::create_symlink(c.link_to, c.link);
        const std::string text = std::string("new through ") + c.what;
        ASSERT_TRUE(replace_file_atomically(c.link, 0600, writing(text))) << c.what;
        EXPECT_TRUE(fs::is_symlink(c.link)) << c.what;
        EXPECT_EQ(fs::read_symlink(c.link), c.link_to) << c.what;
        EXPECT_EQ(read(c.target), text) << c.what;
        struct stat info {};
        ASSERT_EQ(::stat(c.target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.what << ": a new file gets the mode";
    }
    // Five entries: the folder elsewhere and the four links. Inside elsewhere, only real.csv and
    // new.csv.
    EXPECT_EQ(files_in_folder(), 5u) << "no temporary file beside the links";
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2)
        << "no temporary file beside the targets";
}

TEST_F(AtomicReplace, ALoopOfLinksIsRefused) {
    fs::create_symlink("b.csv", folder_ / "a.csv");
    fs::create_symlink("a.csv", folder_ / "b.csv");
    // errno is cleared first, so the check shows that this call set ELOOP.
    errno = 0;
    EXPECT_FALSE(replace_file_atomically(folder_ / "a.csv", 0600, writing("new")));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(fs::is_symlink(folder_ / "a.csv"));
}

// Runs `save` in a child process that cannot create files in `folder`: as another user
// when the test runs as root (whom no mode stops), else with the folder made read-only.
// `writable` are files the child may write. The child's exit status is what `save`
// returned.
int save_without_folder_write(const fs::path& folder, const std::vector<fs::path>& writable,
                              const std::function<int()>& save) {
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    // As root, the folder gets 0755 so the other user can enter but not create, and the writable
    // files are handed to that user. Otherwise 0555 takes write permission from the owner.
    if (root) {
        ::chmod(folder.c_str(), 0755);
        for (const fs::path& file : writable) {
            EXPECT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        }
    } else {
        ::chmod(folder.c_str(), 0555);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // setgroups and setgid must come before setuid, since after the uid is dropped the process
        // may no longer change them. A failure exits with 250, which matches no expected status.
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(250);
        }
        ::_exit(save());
    }
    // After the child ends, the folder gets 0700 back so later cases and TearDown can create and
    // delete in it. A child killed by a signal gives -1.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(folder.c_str(), 0700);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AtomicReplace, AFolderThatTakesNoNewFileGetsAWritableFileRewrittenInPlace) {
    // The old text is longer than "shorter", so the first case checks that a rewrite in place cuts
    // off the leftover tail.
    std::ofstream(path_) << "the old text, longer than the new one";
    ::chmod(path_.c_str(), 0644);
    const fs::path locked = folder_ / "locked.csv";
    std::ofstream(locked) << "kept";
    ::chmod(locked.c_str(), 0444);
    const fs::path link = folder_ / "link.csv";
    fs::create_symlink("file.csv", link);

    struct Case {
        const char* what;
        fs::path path;
        std::string text;
        int error;  // 0: saved
    };
    const Case cases[] = {
        {"writable file", path_, "shorter", 0},
        {"through a link", link, "through the link, and longer than before", 0},
        {"file not writable either", locked, "new", EACCES},
        {"no file to rewrite", folder_ / "absent.csv", "new", EACCES},
    };
    // Cases run in order against one file: "shorter" is written, then the link case overwrites it,
    // and that text is read back afterwards. Only path_ is made writable for the child, so
    // locked.csv and absent.csv both fail with EACCES.
    for (const Case& c : cases) {
        const int status = save_without_folder_write(folder_, {path_}, [&c] {
            return replace_file_atomically(c.path, 0600, writing(c.text)) ? 0 : errno;
        });
        EXPECT_EQ(status, c.error) << c.what;
    }
    EXPECT_EQ(read(path_), "through the link, and longer than before");
    EXPECT_EQ(read(locked), "kept");
    EXPECT_TRUE(fs::is_symlink(link));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "rewritten in place, the file keeps its mode";
    // Three entries: file.csv, locked.csv and link.csv.
    EXPECT_EQ(files_in_folder(), 3u) << "no temporary file";
}

}  // namespace
}  // namespace vantik
