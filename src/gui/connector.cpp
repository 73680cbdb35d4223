/*
 * Starts each connection with a ConnectionWindows that gets its events through a
 * GuiConnectionView, and keeps each connection's handle and sound tap in a list. started_ rises
 * when a connection starts and falls only when its windows emit ended. windows_ holds guarded
 * pointers, so cancel_logins and cancelled_count skip windows that have already deleted
 * themselves. The destructor waits a bounded time for each listed connection.
 */
#include "gui/connector.h"

#include <QWidget>

#include <algorithm>

#include "core/recording/sound_tap.h"
#include "gui/client_window.h"
#include "gui/connection_windows.h"
#include "gui/video_window.h"

namespace vantik {

namespace {

// The most the destructor gives each listed connection to end.
constexpr std::chrono::seconds kEndWait{5};

}  // namespace

DesktopConnector::DesktopConnector(Prompts& prompts, AudioBackend& backend, QWidget* owner,
                                   ConnectionOptions options)
    : prompts_(prompts), backend_(backend), owner_(owner), options_(std::move(options)) {}

ConnectionOptions DesktopConnector::default_options() {
    ConnectionOptions options;
    options.login_timeout_ms = kLoginTimeoutMs;
    return options;
}

DesktopConnector::~DesktopConnector() {
    // A thread that announced its end still lowers the count it was given.
    for (const Started& started : started_connections_) {
        started.handle.wait_ended(kEndWait);
    }
}

void DesktopConnector::connect_to(const ContactPtr& contact) {
    if (!contact) {
        return;
    }
    auto* windows = new ConnectionWindows(contact, prompts_, owner_);
    // Drops windows that already deleted themselves, so the list grows only with connections still
    // open.
    std::erase_if(windows_, [](const QPointer<ConnectionWindows>& w) { return w.isNull(); });
    windows_.emplace_back(windows);
    ++started_;
    // Balances the increment above. The count falls on the windows' ended signal, not when the
    // handle reports ended.
    connect(windows, &ConnectionWindows::ended, this, [this] { --started_; });
    // The connection's sound passes a tap of its own, which its recordings listen to.
    auto tap = std::make_shared<SoundTap>(backend_);
    ConnectionHandle handle = start_connection(
        contact, std::make_shared<GuiConnectionView>(windows), *tap, thread_count_, options_);
    windows->attach(handle, tap);
    // The tap stays alive beside its handle while the connection may still use it. Ended entries
    // are pruned here, at the next start, not when they end.
    std::erase_if(started_connections_, [](const Started& s) { return s.handle.ended(); });
    started_connections_.push_back({std::move(handle), std::move(tap)});
}

void DesktopConnector::cancel_logins(const Contact* contact) {
    for (const QPointer<ConnectionWindows>& each : windows_) {
        ConnectionWindows* windows = each.data();
        if (windows != nullptr && (contact == nullptr || windows->contact().get() == contact)) {
            windows->cancel_login();
        }
    }
}

int DesktopConnector::cancelled_count() const {
    int count = 0;
    for (const QPointer<ConnectionWindows>& each : windows_) {
        const ConnectionWindows* windows = each.data();
        if (windows != nullptr && windows->login_cancelled()) {
            ++count;
        }
    }
    return count;
}

}  // namespace vantik
