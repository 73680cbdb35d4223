#include "gui/desktop_client.h"

#include <QApplication>
#include <QSessionManager>
#include <QTimer>

#include <functional>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/audio/portaudio_backend.h"
#include "core/settings/settings.h"
#include "gui/connector.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/phonebook_window.h"
#include "gui/quit_signals.h"
#include "gui/recording_menu.h"
#include "gui/single_instance.h"
#include "platform/paths.h"

namespace vantik {

namespace {

void print_failed_save(const char* what, const std::string& path, int error) {
    std::fprintf(stderr, "vantik: can't save %s to \"%s\": %s\n", what, path.c_str(),
                 std::strerror(error));
}

// Turns the application's quit requests into `end`, instead of the round of
// closing every window that Qt 6.5 and later make of quit(), which any window may refuse.
class QuitRequests : public QObject {
public:
    explicit QuitRequests(std::function<void()> end) : end_(std::move(end)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::Quit) {
            end_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> end_;
};

}  // namespace

int run_desktop_client(const DesktopClientSetup& setup) {
    QApplication::setQuitOnLastWindowClosed(false);
    init_gui_resources();
    // Before anything can be lost: from here SIGTERM and SIGHUP wait for the main loop.
    QuitSignals quit_signals;

    SingleInstance instance(setup.instance_folder);
    if (!instance.acquire()) {
        return 0;  // the running copy has been asked to show its window
    }

    SettingsTable settings;
    if (setup.settings_path.empty()) {
        settings_init(settings);
    } else {
        settings_init(settings, setup.settings_path);
    }
    remember_folders_in(setup.settings_path.empty()
                            ? config_file_path(".folders")
                            : replace_extension(setup.settings_path, ".folders"));

    DesktopPrompts prompts;
    PortAudioBackend audio;
    DesktopConnector connector(prompts, audio);
    PhonebookWindow window(settings, prompts, connector, {}, setup.phonebook_path);
    connector.set_owner(&window);
    QObject::connect(&instance, &SingleInstance::show_requested, &window,
                     &PhonebookWindow::bring_to_front);

    // How the loop is ending: the user closed the window (which saved the phonebook), or
    // something else ends it and the phonebook and the settings are saved here, at once.
    // The loop is left with exit(), which also leaves the loops of open dialogs; quit()
    // would ask every window first, and a window waiting for its server refuses.
    enum class Ending { running, window_closed, other };
    Ending ending = Ending::running;
    const auto end_without_window = [&] {
        if (ending != Ending::running) {
            return;
        }
        ending = Ending::other;
        if (!window.store_and_save()) {
            print_failed_save("the phonebook", window.phonebook_path(), errno);
        }
        if (!settings_write_file(settings)) {
            print_failed_save("the settings", settings.path(), errno);
        }
        QCoreApplication::exit(0);
    };
    QObject::connect(
        &window, &PhonebookWindow::quit_requested, qApp,
        [&ending] {
            if (ending == Ending::running) {
                ending = Ending::window_closed;
                QCoreApplication::exit(0);
            }
        },
        Qt::QueuedConnection);
    QObject::connect(&quit_signals, &QuitSignals::received, qApp,
                     [&end_without_window](int) { end_without_window(); });
    // The session manager ends the program with quit() when the desktop session ends.
    QuitRequests quit_requests(end_without_window);
    qApp->installEventFilter(&quit_requests);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window, end_without_window);
    // The session may go on after this (another program can cancel the logout), so the
    // data is saved and the program keeps running.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &window, [&](QSessionManager&) {
        if (!window.store_and_save()) {
            print_failed_save("the phonebook", window.phonebook_path(), errno);
        }
        if (!settings_write_file(settings)) {
            print_failed_save("the settings", settings.path(), errno);
        }
    });

    window.show();
    if (setup.started) {
        QTimer::singleShot(0, &window, [&window, &setup] { setup.started(window); });
    }
    QApplication::exec();
    finish_recordings();

    if (!settings_write_file(settings)) {
        const int error = errno;
        if (ending == Ending::window_closed) {
            report_failed_save(prompts, nullptr, QStringLiteral("the settings"), settings.path(),
                               error, [] { QCoreApplication::exit(0); });
            QApplication::exec();
        } else {
            print_failed_save("the settings", settings.path(), error);
        }
    }
    if (connector.active_count() != 0) {
        // Ended by a signal or the session with connections open: their threads still use
        // what this function owns, so the process ends here, its files saved, as it would
        // have been killed.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace vantik
