#pragma once
// Handing work from another thread to the GUI thread, as queued calls on the application
// object. Qt passes a queued call under its own lock, which race detectors cannot see (Qt
// is not built with them); every hand-over here also passes one lock of ours, so the order
// Qt guarantees is visible to them too.
#include <functional>

namespace vantik {

// Runs `call` on the GUI thread later; returns at once. Dropped if the application ends
// first.
void post_to_gui_thread(std::function<void()> call);

// Runs `call` on the GUI thread and waits until it has run. False when it could not run
// because the application ended first. Never call it on the GUI thread.
bool run_on_gui_thread(std::function<void()> call);

}  // namespace vantik
