// The desktop client: one running copy per user session, the settings read before the
// phonebook window exists and written after the main loop has ended.
//
// The program ends as it does when its window is closed (position stored, phonebook and
// settings saved) also on SIGTERM and SIGHUP and when the desktop session ends; the data
// is saved as well when the session manager asks for it. A save that fails is reported in
// a box when the user closed the window, else on standard error: nobody may be there to
// read a box.
#include <QApplication>
#include <QSessionManager>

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
#include "gui/single_instance.h"

namespace {

void print_failed_save(const char* what, const std::string& path, int error) {
    std::fprintf(stderr, "vantik: can't save %s to \"%s\": %s\n", what, path.c_str(),
                 std::strerror(error));
}

}  // namespace

int main(int argc, char** argv) {
    // Qt takes its own standard arguments; the program has none of its own.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vantik"));
    QApplication::setQuitOnLastWindowClosed(false);
    vantik::init_gui_resources();
    // Before anything can be lost: from here SIGTERM and SIGHUP wait for the main loop.
    vantik::QuitSignals quit_signals;

    vantik::SingleInstance instance;
    if (!instance.acquire()) {
        return 0;  // the running copy has been asked to show its window
    }

    vantik::SettingsTable settings;
    vantik::settings_init(settings);

    vantik::DesktopPrompts prompts;
    vantik::PortAudioBackend audio;
    vantik::DesktopConnector connector(prompts, audio);
    vantik::PhonebookWindow window(settings, prompts, connector);
    connector.set_owner(&window);
    QObject::connect(&instance, &vantik::SingleInstance::show_requested, &window,
                     &vantik::PhonebookWindow::bring_to_front);

    // How the loop is ending: the user closed the window (which saved the phonebook), or
    // something else ends it and the phonebook is saved here.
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
        QApplication::quit();
    };
    QObject::connect(
        &window, &vantik::PhonebookWindow::quit_requested, &app,
        [&] {
            if (ending == Ending::running) {
                ending = Ending::window_closed;
                QApplication::quit();
            }
        },
        Qt::QueuedConnection);
    QObject::connect(&quit_signals, &vantik::QuitSignals::received, &app,
                     [&](int) { end_without_window(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, end_without_window);
    // The session may go on after this (another program can cancel the logout), so the
    // data is saved and the program keeps running.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&](QSessionManager&) {
        if (!window.store_and_save()) {
            print_failed_save("the phonebook", window.phonebook_path(), errno);
        }
        if (!vantik::settings_write_file(settings)) {
            print_failed_save("the settings", settings.path(), errno);
        }
    });

    window.show();
    QApplication::exec();

    if (!vantik::settings_write_file(settings)) {
        const int error = errno;
        if (ending == Ending::window_closed) {
            vantik::report_failed_save(prompts, nullptr, QStringLiteral("the settings"),
                                       settings.path(), error, [] { QApplication::quit(); });
            QApplication::exec();
        } else {
            print_failed_save("the settings", settings.path(), error);
        }
    }
    if (connector.active_count() != 0) {
        // Ended by a signal or the session with connections open: their threads still use
        // what main() owns, so the process ends here, its files saved, as it would have
        // been killed.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
