#pragma once
// How the phonebook window starts connections and counts the active ones.
// DesktopConnector starts the real connection thread with its windows; tests give the
// phonebook a recording stand-in.
#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>
#include <vector>

#include "core/connection/connection.h"
#include "core/phonebook/contact.h"

class QWidget;

namespace vantik {

class AudioBackend;
class ConnectionWindows;
class Prompts;
class SoundTap;

class Connector {
public:
    virtual ~Connector() = default;
    // Starts a connection to `contact` (shared, not copied); reports nothing.
    virtual void connect_to(const ContactPtr& contact) = 0;
    // Connections started and not yet ended.
    virtual int active_count() const = 0;
    // Cancels the logins under way: those to `contact`, or all when it is null.
    virtual void cancel_logins(const Contact* contact) { (void)contact; }
    // Connections among active_count() whose login was cancelled: they are ending.
    virtual int cancelled_count() const { return 0; }
};

class DesktopConnector : public QObject, public Connector {
    Q_OBJECT
public:
    // The whole login's deadline unless the options say otherwise, as vantik-cli's
    // --timeout.
    static constexpr int kLoginTimeoutMs = 20000;
    // `owner`: the window the connecting errors and the password dialogs are shown over.
    // `options` go to each connection; the engine keeps their login deadline, the time
    // the password dialogs are open not counted.
    DesktopConnector(Prompts& prompts, AudioBackend& backend, QWidget* owner = nullptr,
                     ConnectionOptions options = default_options());
    static ConnectionOptions default_options();
    // Waits a little for connection threads that are finishing.
    ~DesktopConnector() override;

    void set_owner(QWidget* owner) { owner_ = owner; }
    void connect_to(const ContactPtr& contact) override;
    // Counted from the start, before the connection thread counts itself, until the
    // thread has said its last word; so closing the program never races a starting
    // connection.
    int active_count() const override { return started_; }
    void cancel_logins(const Contact* contact) override;
    int cancelled_count() const override;

private:
    Prompts& prompts_;
    AudioBackend& backend_;
    QPointer<QWidget> owner_;
    ConnectionOptions options_;
    std::atomic<int> thread_count_{0};
    int started_ = 0;
    // Each connection with the sound tap its devices come from, kept until it has ended.
    struct Started {
        ConnectionHandle handle;
        std::shared_ptr<SoundTap> tap;
    };
    std::vector<Started> started_connections_;
    std::vector<QPointer<ConnectionWindows>> windows_;
};

}  // namespace vantik
