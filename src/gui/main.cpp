// The desktop client: one running copy per user session, the settings read before the
// phonebook window exists and written after the main loop has ended.
#include <QApplication>

#include "core/audio/portaudio_backend.h"
#include "core/settings/settings.h"
#include "gui/connector.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/phonebook_window.h"
#include "gui/single_instance.h"

int main(int argc, char** argv) {
    // Qt takes its own standard arguments; the program has none of its own.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vantik"));
    QApplication::setQuitOnLastWindowClosed(false);
    vantik::init_gui_resources();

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
    QObject::connect(&window, &vantik::PhonebookWindow::quit_requested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    window.show();
    QApplication::exec();

    vantik::settings_write_file(settings);
    return 0;
}
