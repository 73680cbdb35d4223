// Renders every window and dialog of the client into PNG files, for the documentation:
// the phonebook with rows and marks, the contact dialog, the password dialog the first
// time and after a refused password, the client window with ZIP and Top pressed and a
// live panel, the video window with its stream started, showing the test pattern of a
// real vantik-server started on loopback for the purpose, and the About box in
// mid-animation.
//
// Usage: vantik-screenshots OUTPUT_DIR (run on the offscreen platform or under Xvfb).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <fstream>

#include "core/audio/portaudio_backend.h"
#include "core/settings/settings.h"
#include "gui/about_box.h"
#include "gui/client_window.h"
#include "gui/connector.h"
#include "gui/contact_dialog.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/password_dialog.h"
#include "gui/phonebook_window.h"
#include "gui/video_window.h"

namespace {

constexpr int kWaitMs = 30000;

template <typename T>
T* find_window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(w); found != nullptr && found->isVisible()) {
            return found;
        }
    }
    return nullptr;
}

bool wait_for(const std::function<bool()>& ready, const char* what) {
    if (QTest::qWaitFor(ready, kWaitMs)) {
        return true;
    }
    std::fprintf(stderr, "vantik-screenshots: gave up waiting for %s\n", what);
    return false;
}

bool save(QWidget* window, const QDir& out, const char* name) {
    QCoreApplication::processEvents();
    const QString path = out.filePath(QString::fromLatin1(name));
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "vantik-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A box that is never shown: a screenshot run has nobody to close it.
class SilentPrompts : public vantik::DesktopPrompts {
public:
    void message(QWidget*, vantik::BoxIcon, const QString& title, const QString& text,
                 std::function<void()> closed) override {
        std::fprintf(stderr, "vantik-screenshots: %s: %s\n", qPrintable(title), qPrintable(text));
        if (closed) {
            closed();
        }
    }
};

class Server {
public:
    bool start(const QString& bin_dir, const QString& password_file) {
        process_.setProgram(bin_dir + QStringLiteral("/vantik-server"));
        process_.setArguments({"--listen", "127.0.0.1:0", "--password-file", password_file,
                               "--video", "test", "--audio-in", "tone", "--audio-out", "null",
                               "--cpu-interval", "1"});
        process_.start();
        if (!process_.waitForStarted(kWaitMs)) {
            std::fprintf(stderr, "vantik-screenshots: cannot start %s\n",
                         qPrintable(process_.program()));
            return false;
        }
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QByteArray log;
        return wait_for(
            [&] {
                log += process_.readAllStandardError();
                const auto match = listening.match(QString::fromLocal8Bit(log));
                port_ = match.hasMatch() ? match.captured(1).toInt() : 0;
                return port_ > 0;
            },
            "the server");
    }
    ~Server() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    int port() const { return port_; }

private:
    QProcess process_;
    int port_ = 0;
};

int run(const QDir& out) {
    QTemporaryDir work;
    const QString password_file = work.filePath(QStringLiteral("password"));
    std::ofstream(password_file.toStdString()) << "demo\n";
    QFile::setPermissions(password_file, QFile::ReadOwner | QFile::WriteOwner);
    Server server;
    if (!server.start(QCoreApplication::applicationDirPath(), password_file)) {
        return 1;
    }

    // The phonebook: four rows, one of them the local server, with all three marks.
    const QString phonebook = work.filePath(QStringLiteral("phonebook.csv"));
    std::ofstream(phonebook.toStdString())
        << "Demo camera;127.0.0.1;" << server.port() << ";;no;0;75;0;0;2;0\n"
        << "Office;192.168.0.10;57011;;no;0;50;0;0;0;0\n"
        << "Lab north;cam-lab.example;554;;no;0;50;0;0;0;0\n"
        << "Warehouse;10.0.0.7;57011;;no;0;50;0;0;0;0\n";
    vantik::SettingsTable settings;
    SilentPrompts prompts;
    vantik::PortAudioBackend audio;
    vantik::DesktopConnector connector(prompts, audio);
    vantik::PhonebookWindow window(settings, prompts, connector, {}, phonebook.toStdString());
    connector.set_owner(&window);
    window.show();
    window.set_row_mark(0, vantik::ReachMark::answered);
    window.set_row_mark(3, vantik::ReachMark::no_answer);
    window.list()->topLevelItem(0)->setSelected(true);
    bool ok = save(&window, out, "phonebook.png");

    {
        const vantik::ContactPtr office = window.phonebook().row(1).contact;
        vantik::ContactDialog dialog(*office, settings, prompts, &window);
        dialog.show();
        QTest::qWait(100);
        ok = save(&dialog, out, "contact.png") && ok;
    }

    // Connecting asks for the password; a wrong one brings the dialog back with the hint.
    window.connect_selected();
    vantik::PasswordDialog* password = nullptr;
    if (!wait_for([&] { return (password = find_window<vantik::PasswordDialog>()) != nullptr; },
                  "the password dialog")) {
        return 1;
    }
    password->password_field()->setText(QStringLiteral("guess"));
    ok = save(password, out, "password.png") && ok;
    QTest::mouseClick(password->ok_button(), Qt::LeftButton);
    if (!wait_for(
            [&] {
                password = find_window<vantik::PasswordDialog>();
                return password != nullptr && password->refused_label() != nullptr;
            },
            "the password dialog's second time")) {
        return 1;
    }
    password->password_field()->setText(QStringLiteral("demo"));
    ok = save(password, out, "password-retry.png") && ok;
    QTest::mouseClick(password->ok_button(), Qt::LeftButton);

    vantik::ClientWindow* client = nullptr;
    if (!wait_for(
            [&] {
                client = find_window<vantik::ClientWindow>();
                return client != nullptr && client->video_devices()->count() == 10 &&
                       client->audio_rx_devices()->count() > 0;
            },
            "the client window")) {
        return 1;
    }
    client->video_devices()->setCurrentIndex(0);
    QTest::mouseClick(client->open_button(), Qt::LeftButton);
    vantik::VideoWindow* video = nullptr;
    if (!wait_for(
            [&] {
                video = find_window<vantik::VideoWindow>();
                return video != nullptr && !video->format_field()->currentText().isEmpty();
            },
            "the video window")) {
        return 1;
    }
    video->resolution_field()->setEditText(QStringLiteral("320x240"));
    QTest::mouseClick(video->start_button(), Qt::LeftButton);
    if (!wait_for([&] { return video->picture_size() == QSize(320, 240); }, "the first frame")) {
        return 1;
    }
    // Pressed states: ZIP (on from the start), Top, and Start while the stream runs.
    QTest::mouseClick(client->top_button(), Qt::LeftButton);
    // A few seconds of samples for the panel and of frames for the readout.
    QTest::qWait(8000);
    ok = save(client, out, "client.png") && ok;
    ok = save(video, out, "video.png") && ok;
    client->close();
    wait_for([&] { return connector.active_count() == 0; }, "the connection to end");

    vantik::AboutBox about(&window);
    about.show();
    for (int frame = 0; frame < 64 + 24; ++frame) {  // the first page, melting
        about.step();
    }
    ok = save(&about, out, "about.png") && ok;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    vantik::init_gui_resources();
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "Usage: vantik-screenshots OUTPUT_DIR\n");
        return 2;
    }
    QDir out(arguments[1]);
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "vantik-screenshots: cannot create %s\n", qPrintable(arguments[1]));
        return 1;
    }
    return run(out);
}
