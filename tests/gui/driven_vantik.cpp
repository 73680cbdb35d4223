// The desktop client exactly as `vantik` runs it (run_desktop_client, the real prompts,
// the real sound devices), its files in the folder named by its one argument, driven by
// lines on standard input the way a person would use the windows, and telling what it
// shows on standard output. For the hostile-server tests and the benchmark.
//
// Commands: "connect" (Enter on the first row), "esc" (Esc on the first row),
// "close-video", "close-client" (their close boxes), "quit" (the phonebook's close box),
// "save-picture" and "record" (the video window's menu entries, whose file dialogs then
// stay open), "answer PATH" (the newest file dialog takes PATH).
// Output: a line "state client=C video=V boxes=B fits=F msg=M dialogs=D rec=R" whenever one of
// these changes: client and video windows shown (0 or 1), message boxes shown, whether
// the video window lies within the screen's available area (1 without one), whether a
// "Server message" box is shown, the file dialogs shown, and whether a recording runs.
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <string>

#include "gui/client_window.h"
#include "gui/desktop_client.h"
#include "gui/phonebook_window.h"
#include "gui/recording_menu.h"
#include "gui/video_window.h"

namespace vantik {
namespace {

template <typename Window>
Window* shown_window() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<Window*>(widget);
            window != nullptr && window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

class Driver : public QObject {
public:
    explicit Driver(PhonebookWindow& window) : QObject(&window), window_(window) {
        input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(input_, &QSocketNotifier::activated, this, &Driver::read_commands);
        connect(&poll_, &QTimer::timeout, this, &Driver::report);
        poll_.start(10);
        report();
    }

private:
    void read_commands() {
        char bytes[256];
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0) {
            input_->setEnabled(false);
            return;
        }
        pending_.append(bytes, static_cast<std::size_t>(got));
        for (std::size_t end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n')) {
            run(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
    }

    void press_on_first_row(Qt::Key key) {
        QTreeWidget* list = window_.list();
        list->clearSelection();
        if (QTreeWidgetItem* first = list->topLevelItem(0)) {
            first->setSelected(true);
        }
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &press);
    }

    void run(const std::string& command) {
        if (command == "connect") {
            press_on_first_row(Qt::Key_Return);
        } else if (command == "esc") {
            press_on_first_row(Qt::Key_Escape);
        } else if (command == "close-video") {
            if (VideoWindow* video = shown_window<VideoWindow>()) {
                video->close();
            }
        } else if (command == "close-client") {
            if (ClientWindow* client = shown_window<ClientWindow>()) {
                client->close();
            }
        } else if (command == "quit") {
            window_.close();
        } else if (command.rfind("answer ", 0) == 0) {
            QFileDialog* newest = nullptr;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<QFileDialog*>(widget);
                    dialog != nullptr && dialog->isVisible()) {
                    newest = dialog;
                }
            }
            QLineEdit* name = newest != nullptr
                                  ? newest->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                                  : nullptr;
            if (name != nullptr) {
                // As the user types the path and presses Save.
                name->setText(QString::fromStdString(command.substr(7)));
                QMetaObject::invokeMethod(newest, "accept");
            }
        } else if (command == "save-picture" || command == "record") {
            VideoWindow* video = shown_window<VideoWindow>();
            RecordingMenu* menu = video != nullptr ? video->findChild<RecordingMenu*>() : nullptr;
            if (menu != nullptr) {
                // After this command returns: the dialog runs a loop of its own.
                QTimer::singleShot(0, menu,
                                   command == "record" ? &RecordingMenu::start_recording
                                                       : &RecordingMenu::save_picture);
            }
        }
    }

    void report() {
        int boxes = 0;
        int message = 0;
        int dialogs = 0;
        int recording = 0;
        for (QWidget* widget : QApplication::allWidgets()) {
            if (qobject_cast<QFileDialog*>(widget) != nullptr && widget->isVisible()) {
                ++dialogs;
            }
            if (auto* box = qobject_cast<QMessageBox*>(widget);
                box != nullptr && box->isVisible()) {
                ++boxes;
                message = std::max(message,
                                   box->windowTitle() == QStringLiteral("Server message") ? 1 : 0);
            }
        }
        const VideoWindow* video = shown_window<VideoWindow>();
        if (video != nullptr && video->windowTitle().startsWith(RecordingMenu::recording_mark())) {
            recording = 1;
        }
        int fits = 1;
        if (video != nullptr && video->screen() != nullptr) {
            fits = video->screen()->availableGeometry().contains(video->frameGeometry()) ? 1 : 0;
        }
        const std::string line =
            "state client=" + std::to_string(shown_window<ClientWindow>() != nullptr ? 1 : 0) +
            " video=" + std::to_string(video != nullptr ? 1 : 0) +
            " boxes=" + std::to_string(boxes) + " fits=" + std::to_string(fits) +
            " msg=" + std::to_string(message) + " dialogs=" + std::to_string(dialogs) +
            " rec=" + std::to_string(recording) + "\n";
        if (line != last_) {
            last_ = line;
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
    }

    PhonebookWindow& window_;
    QSocketNotifier* input_;
    QTimer poll_;
    std::string pending_;
    std::string last_;
};

}  // namespace
}  // namespace vantik

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: driven_vantik FOLDER\n", stderr);
        return 2;
    }
    QApplication app(argc, argv);
    const std::string folder = argv[1];
    vantik::DesktopClientSetup setup;
    setup.settings_path = folder + "/vantik.ini";
    setup.phonebook_path = folder + "/vantik.csv";
    setup.instance_folder = QString::fromStdString(folder + "/run");
    setup.started = [](vantik::PhonebookWindow& window) { new vantik::Driver(window); };
    return vantik::run_desktop_client(setup);
}
