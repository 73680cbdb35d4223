/*
 * Hands calls to the GUI thread as queued invocations on the application object, and
 * run_on_gui_thread wraps the call so that it fulfils a promise, then waits on that promise's
 * future. Posting holds the shared lock, and the queued call takes that lock once before it runs.
 */
#include "gui/gui_thread.h"

#include <QCoreApplication>

#include <future>
#include <memory>
#include <mutex>

namespace vantik {

namespace {

std::mutex& handover_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void post_to_gui_thread(std::function<void()> call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    std::lock_guard sender(handover_lock());
    QMetaObject::invokeMethod(
        app,
        [call = std::move(call)] {
            { std::lock_guard receiver(handover_lock()); }
            call();
        },
        Qt::QueuedConnection);
}

bool run_on_gui_thread(std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post_to_gui_thread([done, call = std::move(call)] {
        call();
        done->set_value();
    });
    try {
        // A dropped call destroys the promise without a value, so get() throws future_error.
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // the call was dropped without running
    }
}

}  // namespace vantik
