#include "gui/desktop_client.h"

#include <QApplication>
#include <QTimer>

#include "core/audio/portaudio_backend.h"
#include "core/settings/settings.h"
#include "gui/connector.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/phonebook_window.h"
#include "gui/single_instance.h"

namespace vantik {

int run_desktop_client(const DesktopClientSetup& setup) {
    QApplication::setQuitOnLastWindowClosed(false);
    init_gui_resources();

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

    DesktopPrompts prompts;
    PortAudioBackend audio;
    DesktopConnector connector(prompts, audio);
    PhonebookWindow window(settings, prompts, connector, {}, setup.phonebook_path);
    connector.set_owner(&window);
    QObject::connect(&instance, &SingleInstance::show_requested, &window,
                     &PhonebookWindow::bring_to_front);
    QObject::connect(&window, &PhonebookWindow::quit_requested, qApp, &QApplication::quit,
                     Qt::QueuedConnection);
    window.show();
    if (setup.started) {
        QTimer::singleShot(0, &window, [&window, &setup] { setup.started(window); });
    }
    QApplication::exec();

    settings_write_file(settings);
    return 0;
}

}  // namespace vantik
