/*
 * Writes diagnostic text to standard error while VANTIK_DEBUG switches it on. The variable is read
 * on every call, so a change takes effect at once. debug_linef formats into a fixed buffer and
 * hands the result to debug_line, which keeps writing until everything is written or a write
 * fails.
 */
#include "platform/debug_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantik {

bool debug_output_on() {
    const char* value = std::getenv("VANTIK_DEBUG");
    // Empty and "0" both mean off; any other value, "false" included, means on.
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

void debug_line(std::string_view text) {
    if (!debug_output_on()) {
        return;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        // An interrupted write is retried with the same remainder.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere to write; the line is only a diagnostic
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void debug_linef(const char* format, ...) {
    if (!debug_output_on()) {
        return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the full length even when it cuts the text, so the length is capped: a
    // 1500-byte text gives the 1023 bytes that fit before the terminator.
    const auto length = static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                    : sizeof buffer - 1;
    debug_line(std::string_view(buffer, length));
}

}  // namespace vantik
