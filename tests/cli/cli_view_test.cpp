// The command-line view's folding of server texts, on a clock the test drives.
#include "cli/cli_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace vantik::cli {
namespace {

// What a stream in memory holds so far.
struct MemoryFile {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&data, &size);

    ~MemoryFile() {
        std::fclose(file);
        std::free(data);
    }
    std::string text() {
        std::fflush(file);
        return std::string(data, size);
    }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A storm of 3000 errors in 9 s: three printed, the rest told as one count when the window
// has ended; messages fold on their own; events follow the same folding.
TEST(CliViewFolding, AStormOfServerTextsIsFoldedAsTheServerFoldsItsLog) {
    MemoryFile texts;
    MemoryFile events;
    std::atomic<std::uint32_t> now{5000};
    CliView view(events.file, std::nullopt, {}, texts.file, [&now] { return now.load(); });
    for (int i = 0; i < 3000; ++i) {
        view.on_server_error("disk " + std::to_string(i) + " full\x1b[2J");
        now += 3;
    }
    view.on_server_message("hello");
    EXPECT_EQ(occurrences(texts.text(), "Server error: disk"), 3u);
    EXPECT_EQ(occurrences(events.text(), "\"server_error\""), 3u);

    now += 2000;
    view.on_server_error("back");
    const std::string printed = texts.text();
    EXPECT_NE(printed.find("Server error: 2997 more in the last 10 s, the last: disk 2999 "
                           "full\\x1B[2J\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Server error: back\n"), std::string::npos);
    EXPECT_NE(printed.find("Server message: hello\n"), std::string::npos);
    EXPECT_NE(events.text().find("\"count\":2997"), std::string::npos) << events.text();

    // A window that ends while the program waits is told without another text.
    for (int i = 0; i < 5; ++i) {
        view.on_server_error("quiet " + std::to_string(i));
    }
    now += 10000;
    view.wait_until([](const CliState&) { return true; }, std::chrono::steady_clock::now());
    EXPECT_NE(texts.text().find("Server error: 3 more in the last 10 s, the last: quiet 4\n"),
              std::string::npos)
        << texts.text();

    // What is still held back is told at the end.
    for (int i = 0; i < 4; ++i) {
        view.on_server_message("again");
    }
    view.flush_folded();
    EXPECT_NE(texts.text().find("Server message: 1 more in the last 10 s, the last: again\n"),
              std::string::npos)
        << texts.text();
}

}  // namespace
}  // namespace vantik::cli
