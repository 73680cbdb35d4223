#pragma once
// One running copy per user session. The first copy holds a lock file and listens on a
// local socket, both named "vantik2_started" in the user's runtime directory. A later
// copy finds the lock taken, asks the first copy over the socket to show its phonebook
// window, and ends. A lock left by a copy that died is taken over.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace vantik {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `directory`: where the lock and the socket live; empty means the runtime directory.
    explicit SingleInstance(QString directory = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this copy is now the running one. False when another copy runs; it has
    // then been asked to show its window, if it could be reached.
    bool acquire();

    QString socket_path() const { return directory_ + QStringLiteral("/vantik2_started"); }

signals:
    // A later copy asked this one to show and raise its main window.
    void show_requested();

private:
    void ask_running_copy() const;
    void read_request();

    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace vantik
