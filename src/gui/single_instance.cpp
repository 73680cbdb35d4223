/*
 * Keeps a single running copy per directory, using a QLockFile plus a QLocalServer. acquire()
 * tries the lock without waiting. A copy that fails pokes the owner with one "show\n" line over
 * the socket. A winning copy clears any stale socket file and listens. read_request accepts each
 * connection, emits show_requested for an exact request line and then disconnects.
 */
#include "gui/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace vantik {

namespace {

// Ends in a newline because the reader waits for a whole line, and readLine keeps the '\n' in what
// it compares.
constexpr char kShowRequest[] = "show\n";
constexpr int kSocketWaitMs = 2000;

}  // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {
    // When the runtime location is unknown, the temporary directory is used instead.
    if (directory_.isEmpty()) {
        directory_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    }
    if (directory_.isEmpty()) {
        directory_ = QDir::tempPath();
    }
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::read_request);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::acquire() {
    QDir().mkpath(directory_);
    lock_ = std::make_unique<QLockFile>(directory_ + QStringLiteral("/vantik2_started.lock"));
    lock_->setStaleLockTime(0);  // staleness is judged by the holder's process only
    // A timeout of 0 returns at once instead of waiting for the holder.
    if (!lock_->tryLock(0)) {
        lock_.reset();
        ask_running_copy();
        return false;
    }
    // Holding the lock, a socket file left behind can only be stale.
    QLocalServer::removeServer(socket_path());
    // UserAccessOption limits the socket to the same user.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(socket_path());
    return true;
}

void SingleInstance::ask_running_copy() const {
    QLocalSocket socket;
    socket.connectToServer(socket_path());
    // If the other copy cannot be reached within 2 s, this copy just ends without showing
    // anything.
    if (!socket.waitForConnected(kSocketWaitMs)) {
        return;  // still starting, or gone: end quietly
    }
    socket.write(kShowRequest);
    socket.waitForBytesWritten(kSocketWaitMs);
    socket.disconnectFromServer();
}

void SingleInstance::read_request() {
    // Drains every connection that is waiting, because one newConnection signal can stand for
    // several.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Any text other than exactly "show\n" is ignored, and the connection is closed after
            // its first read.
            if (socket->canReadLine() && socket->readLine() == kShowRequest) {
                emit show_requested();
            }
            socket->disconnectFromServer();
        });
    }
}

}  // namespace vantik
