#pragma once
// The commands of vantik-cli, each run on a logged-in connection. They post what a user
// would click and wait, within bounds, for what the windows would show.
#include "cli/cli_options.h"
#include "cli/cli_view.h"
#include "core/connection/connection.h"
#include "core/recording/sound_tap.h"

namespace vantik::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs options.command; returns the exit status. Leaves the connection open. `tap` is the
// connection's sound devices, which record copies the received sound from.
int run_command(const CliOptions& options, CliView& view, const ConnectionHandle& handle,
                SoundTap& tap);

}  // namespace vantik::cli
