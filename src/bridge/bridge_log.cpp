/*
 * Writes the bridge's log lines to standard error under one mutex, each stamped with the local
 * time. log_line writes at once. log_folded, which also takes GLib's messages routed through
 * write_glib, counts a line equal to the last folded one within a minute instead of writing it.
 * That count is written as its own line before whatever line comes next, or at flush_library_log.
 */
#include "bridge/bridge_log.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vantik::bridge {

namespace {

// A repeat is folded only within a minute of when the line was first written, not of its last
// repeat; after that the line is written again and a new window starts.
constexpr auto kFoldWindow = std::chrono::minutes(1);

std::mutex g_log_mutex;

// The library line last written, and how often it came again since.
struct Folding {
    std::string line;
    std::chrono::steady_clock::time_point written;
    long repeats = 0;
};
Folding g_folding;

// Callers hold g_log_mutex, so lines from different threads never interleave.
void write_locked(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(stderr, "vantik-bridge: %s %s\n", stamp, text.c_str());
}

void flush_locked() {
    if (g_folding.repeats > 0) {
        write_locked("(the line above came " + std::to_string(g_folding.repeats) + " more times)");
        g_folding.repeats = 0;
    }
}

}  // namespace

void log_folded(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_log_mutex);
    // Example: the same warning three times within thirty seconds is written once with repeats at
    // 2; a different line after it first writes "(the line above came 2 more times)".
    if (line == g_folding.line && now - g_folding.written < kFoldWindow) {
        ++g_folding.repeats;
        return;
    }
    flush_locked();
    g_folding.line = line;
    g_folding.written = now;
    write_locked(line);
}

namespace {

GLogWriterOutput write_glib(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    // Debug and info messages are dropped here, before any field is read.
    if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0) {
        return G_LOG_WRITER_HANDLED;
    }
    std::string domain = "glib";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
        const std::string key = fields[i].key;
        const auto* value = static_cast<const char*>(fields[i].value);
        if (value == nullptr) {
            continue;
        }
        // A negative length marks a NUL-terminated value.
        const std::string text =
            fields[i].length < 0 ? std::string(value)
                                 : std::string(value, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") {
            domain = text;
        } else if (key == "MESSAGE") {
            message = text;
        }
    }
    const char* kind = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 ? "error"
                       : (level & G_LOG_LEVEL_WARNING) != 0                      ? "warning"
                                                                                 : "message";
    log_folded(domain + " " + kind + ": " + message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void log_line(const std::string& text) {
    std::lock_guard lock(g_log_mutex);
    flush_locked();
    // Clearing the remembered line makes the next folded line be written even when it equals the
    // one folded before this plain line.
    g_folding.line.clear();
    write_locked(text);
}

void route_library_log() {
    g_log_set_writer_func(write_glib, nullptr, nullptr);
}

void flush_library_log() {
    std::lock_guard lock(g_log_mutex);
    flush_locked();
}

}  // namespace vantik::bridge
