#include "gui/connector.h"

#include <QWidget>

#include <algorithm>

#include "gui/client_window.h"
#include "gui/connection_windows.h"
#include "gui/video_window.h"

namespace vantik {

namespace {

constexpr std::chrono::seconds kEndWait{5};

}  // namespace

DesktopConnector::DesktopConnector(Prompts& prompts, AudioBackend& backend, QWidget* owner,
                                   ConnectionOptions options)
    : prompts_(prompts), backend_(backend), owner_(owner), options_(std::move(options)) {}

DesktopConnector::~DesktopConnector() {
    // A thread that announced its end still lowers the count it was given.
    for (const ConnectionHandle& handle : handles_) {
        handle.wait_ended(kEndWait);
    }
}

void DesktopConnector::connect_to(const ContactPtr& contact) {
    if (!contact) {
        return;
    }
    auto* windows = new ConnectionWindows(contact, prompts_, owner_);
    ++started_;
    connect(windows, &ConnectionWindows::ended, this, [this] { --started_; });
    ConnectionHandle handle = start_connection(
        contact, std::make_shared<GuiConnectionView>(windows), backend_, thread_count_, options_);
    windows->attach(handle);
    std::erase_if(handles_, [](const ConnectionHandle& h) { return h.ended(); });
    handles_.push_back(std::move(handle));
}

}  // namespace vantik
