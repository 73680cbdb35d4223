#pragma once
// Runs the built vantik-cli (found through VANTIK_BIN_DIR) as a child process with its
// output in files, while the test plays the server.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantik::testing {

// A private directory under /tmp, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Polls `done` every 10 ms until it holds (true) or `limit` has passed (false). The limit
// is generous: the machine running the tests may be busy.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

struct CliResult {
    int status = -1;  // exit status, -1 when it did not exit normally in time
    std::string out;
    std::string err;
    // The program's peak resident size (its own, from after the exec), sampled every few
    // milliseconds from its start by a thread of its own, so that a run the busy machine
    // lets end quickly is measured too; what it reaches in its last milliseconds may be
    // missed.
    long peak_rss_kb = 0;
};

// The peak resident size of a running process in KiB (0 once it has exited).
long peak_rss_kb(pid_t pid);

class CliProcess {
public:
    // Starts `program` (vantik-cli unless named) from VANTIK_BIN_DIR, or from where an
    // absolute path says, with `arguments`; standard input is /dev/null.
    CliProcess(const std::vector<std::string>& arguments, const TempDir& dir,
               const std::string& program = "vantik-cli");
    ~CliProcess();
    // Waits for the exit, killing the process after `timeout_ms`.
    CliResult wait(int timeout_ms = 60000);
    // What the process has written to standard error so far.
    std::string err_so_far() const;
    // Asks the process to stop (SIGTERM).
    void terminate();
    // Sends signal `number` to the process.
    void send_signal(int number);
    // Kills the process at once (SIGKILL), as a crash or a pulled plug would end it.
    void kill();

private:
    // Ends the sampling of the peak resident size; before the process is reaped, so that
    // no other process with its number is sampled.
    void stop_sampling();

    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
    std::atomic<long> peak_rss_kb_{0};
    std::atomic<bool> sampling_{false};
    std::thread sampler_;
};

// Starts and waits in one go.
CliResult run_cli(const std::vector<std::string>& arguments, const TempDir& dir);

}  // namespace vantik::testing
