/*
 * Spawns vantik-cli or another program as a child process, with stdin from /dev/null and stdout
 * and stderr in numbered files of a TempDir. A thread samples the child's peak resident size from
 * /proc while it runs. wait() polls for the exit without reaping, stops the sampler, kills the
 * child on timeout, then reaps it and reads both files. The destructor kills and reaps a child
 * that wait() has not reaped. The sampler must stop before reaping, since a reaped pid can be
 * given to another process.
 */
#include "cli/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Passes the test's own environment, VANTIK_BIN_DIR included, to the child.
extern char** environ;

namespace vantik::testing {

TempDir::TempDir() {
    char pattern[] = "/tmp/vantik-cli-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    // mkdtemp fills in the XXXXXX in place; on failure path_ becomes /tmp.
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// A file that can't be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

CliProcess::CliProcess(const std::vector<std::string>& arguments, const TempDir& dir,
                       const std::string& program_name) {
    static int runs = 0;
    // The counter gives each run its own stdout-N and stderr-N files, so several processes can
    // share one TempDir.
    const std::string tag = std::to_string(++runs);
    out_path_ = dir.file("stdout-" + tag);
    err_path_ = dir.file("stderr-" + tag);
    const char* bin_dir = std::getenv("VANTIK_BIN_DIR");
    // An absolute name is used as is; otherwise it is joined to VANTIK_BIN_DIR, or to "." when
    // that is unset.
    const std::string program =
        program_name.starts_with('/')
            ? program_name
            : std::string(bin_dir != nullptr ? bin_dir : ".") + "/" + program_name;

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into words, which must stay alive until posix_spawn returns; data() gives the
    // non-const char* that exec expects.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child before exec: fd 0 reads /dev/null, and fds 1 and 2 are
    // truncated into this run's files with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // On spawn failure pid_ is -1, so no sampler starts and wait() returns status -1 with empty
    // output.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) {
        sampling_ = true;
        sampler_ = std::thread([this] {
            while (sampling_) {
                // Keeps the maximum, since a read after the process is gone gives 0.
                peak_rss_kb_ = std::max(peak_rss_kb_.load(), peak_rss_kb(pid_));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
}

CliProcess::~CliProcess() {
    stop_sampling();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string CliProcess::err_so_far() const {
    return read_file(err_path_);
}

void CliProcess::terminate() {
    send_signal(SIGTERM);
}

void CliProcess::send_signal(int number) {
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

void CliProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
}

long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is the high-water resident size in kB. strtol skips the spaces after the
        // 6-character label, so "VmHWM:    1234 kB" gives 1234.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

void CliProcess::stop_sampling() {
    sampling_ = false;
    if (sampler_.joinable()) {
        sampler_.join();
    }
}

CliResult CliProcess::wait(int timeout_ms) {
    CliResult result;
    if (pid_ <= 0) {
        return result;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // WNOWAIT leaves the child unreaped, so its pid stays taken while the sampler still reads
    // /proc for it.
    const auto ended = [this] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    };
    bool done = false;
    while (!(done = ended()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sampling stops before waitpid, so the sampler never reads /proc for a pid that has been
    // freed.
    stop_sampling();
    result.peak_rss_kb = peak_rss_kb_;
    // On timeout the child is killed and still reaped below, but status stays -1.
    if (!done) {
        ::kill(pid_, SIGKILL);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // Only a normal exit within the time sets status; death by a signal leaves -1.
    if (done && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    // pid_ at -1 keeps the destructor and the signal methods away from a reaped pid.
    pid_ = -1;
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

CliResult run_cli(const std::vector<std::string>& arguments, const TempDir& dir) {
    // The temporary's wait() reaps the child before the temporary's destructor runs, so that
    // destructor finds nothing to kill.
    return CliProcess(arguments, dir).wait();
}

}  // namespace vantik::testing
