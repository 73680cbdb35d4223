#pragma once
// The bridge's log on standard error: "vantik-bridge: HH:MM:SS text", one line each.
// Lines of the libraries the bridge runs on (GLib, libsoup, GStreamer's GLib messages) come
// through the same log with their source named, and a line repeated within a minute is
// written once, then counted: "(the line above came N more times)".
#include <string>

namespace vantik::bridge {

void log_line(const std::string& text);

// The same, folded as the libraries' lines are: for what a flood of peers can cause.
void log_folded(const std::string& text);

// Routes GLib's log (every library's g_warning, g_message ...) into log_line, folded as
// above; debug and info messages stay quiet. Call once, before any library runs.
void route_library_log();

// Writes the count of a folded line that is still pending; for the end of the program.
void flush_library_log();

}  // namespace vantik::bridge
