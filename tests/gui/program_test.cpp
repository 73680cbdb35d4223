// The real `vantik` program, on Qt's offscreen platform: SIGTERM and SIGHUP, as a logout,
// a shutdown or a closed terminal send them, end it as closing its window does, with the
// phonebook and the settings saved.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vantik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the built program in a folder of its own, so its phonebook and settings files
// (named after the executable, beside it) are the test's.
class ProgramCopy {
public:
    ProgramCopy() {
        char pattern[] = "/tmp/vantik-program-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        const char* bin = std::getenv("VANTIK_BIN_DIR");
        fs::copy_file(fs::path(bin != nullptr ? bin : ".") / "vantik", folder_ / "vantik");
        fs::create_directory(folder_ / "run");
        ::chmod((folder_ / "run").c_str(), 0700);
    }
    ~ProgramCopy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(folder_);
    }

    const fs::path& folder() const { return folder_; }

    // Starts the program; true once it holds its single-instance socket, which it opens
    // after its signal handling is in place.
    bool start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
            ::setenv("HOME", folder_.c_str(), 1);
            ::execl((folder_ / "vantik").c_str(), "vantik", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (auto waited = 0ms; waited < 30s; waited += 50ms) {
            if (fs::exists(folder_ / "run" / "vantik2_started")) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The wait status once the program has ended, -1 when it did not end in time.
    int wait_end() {
        for (auto waited = 0ms; waited < 30s; waited += 50ms) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    pid_t pid() const { return pid_; }

private:
    fs::path folder_;
    pid_t pid_ = -1;
};

TEST(VantikProgram, EndsOnSigtermAndSighupWithPhonebookAndSettingsSaved) {
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGHUP");
        ProgramCopy program;
        // A phonebook of the original system, in Windows-1252: saved, it becomes UTF-8.
        std::ofstream(program.folder() / "vantik.csv", std::ios::binary)
            << "B\xFCro;10.0.0.1;57011;p\xE4ssw\xF6rd;yes;0;50;0;0;0;0\r\n";
        ASSERT_TRUE(program.start());
        ASSERT_EQ(::kill(program.pid(), signal_number), 0);
        const int status = program.wait_end();
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read(program.folder() / "vantik.csv"),
                  "B\xC3\xBCro;10.0.0.1;57011;p\xC3\xA4ssw\xC3\xB6rd;yes;0;50;0;0;0;0\n");
        const std::string settings = read(program.folder() / "vantik.ini");
        EXPECT_NE(settings.find("X position = "), std::string::npos) << settings;
        EXPECT_NE(settings.find("Code page = WINDOWS-1252\n"), std::string::npos) << settings;
    }
}

// Two signals in a row: the second never leaves a process behind, however far the first
// one's clean end has come.
TEST(VantikProgram, ASecondSignalNeverLeavesAProcessBehind) {
    ProgramCopy program;
    ASSERT_TRUE(program.start());
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ::kill(program.pid(), SIGHUP);
    const int status = program.wait_end();
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP))
        << "status " << status;
}

// The program's output for one argument, and its exit status.
std::pair<std::string, int> output_of(const ProgramCopy& program, const char* argument) {
    const std::string command = (program.folder() / "vantik").string() + " " + argument;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(VantikProgram, HelpAndVersionAnswerWithoutAWindow) {
    ProgramCopy program;
    for (const char* argument : {"--help", "-h"}) {
        const auto [text, status] = output_of(program, argument);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(text.rfind("Usage: vantik ", 0), 0u) << text;
        EXPECT_NE(text.find("--version"), std::string::npos) << text;
    }
    for (const char* argument : {"--version", "-V"}) {
        const auto [text, status] = output_of(program, argument);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(text.rfind("vantik 2.", 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    EXPECT_FALSE(fs::exists(program.folder() / "vantik.ini")) << "no file touched";
}

}  // namespace
}  // namespace vantik
