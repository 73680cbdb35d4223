#pragma once
// The windows of one connection, on the GUI thread: the password dialogs while it logs
// in, the client window, the video window and the boxes. GuiConnectionView hands the
// connection thread's events over to it; the windows' commands go back through the
// connection's handle. When the connection ends, whatever window is left goes away and
// the object deletes itself.
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <set>

#include "core/connection/connection.h"
#include "gui/recording_menu.h"

class QWidget;

namespace vantik {

class ClientWindow;
class PasswordDialog;
class Prompts;
class SoundTap;
class VideoWindow;

class ConnectionWindows : public QObject {
    Q_OBJECT
public:
    // `owner`: the phonebook window, over which the connecting errors and the password
    // dialogs are shown.
    ConnectionWindows(ContactPtr contact, Prompts& prompts, QWidget* owner);
    ~ConnectionWindows() override;

    // The handle the commands go to, and the connection's sound devices, which recordings
    // copy the sound from; set right after the connection started.
    void attach(ConnectionHandle handle, std::shared_ptr<SoundTap> tap = nullptr);
    const ConnectionHandle& handle() const { return handle_; }
    const ContactPtr& contact() const { return contact_; }

    // From the start until the client window opens or the connection ends.
    bool logging_in() const { return !logged_in_ && !ended_; }
    // Ends a login under way: its password dialogs close (the connection thread waits for
    // their answer), the connection gets a CancelCommand (which cuts every wait short and
    // leaves the contact as it is) and the login's errors are no longer shown.
    // Nothing once logged in.
    void cancel_login();
    // The login was cancelled; the connection is ending.
    bool login_cancelled() const { return cancelled_; }

    // Opens a password dialog and answers through `answer` when the user has closed it:
    // false when cancelled.
    // The dialog names the contact and, after on_password_refused, says that the server
    // refused the last password.
    void ask_password(const QString& text, bool save,
                      std::function<void(bool ok, QString text, bool save)> answer);
    void on_password_refused() { password_refused_ = true; }

    void on_connect_error(const QString& text, const QString& title);
    void on_client_window_open(const ClientWindowSetup& setup);
    void on_connection_lost();
    void on_remote_cpu(std::int32_t percent);
    void on_server_message(const QString& text);
    void on_server_error(const QString& text);
    void on_video_frame(const std::shared_ptr<FrameSlot>& frames);
    void on_video_devices(const std::vector<std::string>& names, std::int32_t selected);
    void on_audio_rx_devices(const std::vector<std::string>& names, std::int32_t selected);
    void on_audio_tx_devices(const std::vector<std::string>& names, std::int32_t selected);
    void on_video_stream(bool running);
    void on_audio_rx_stream(bool running);
    void on_audio_tx_stream(bool running);
    void on_video_window_open(const VideoWindowSetup& setup);
    void on_video_window_closed();
    void on_video_format(const VideoFormatFields& fields);
    void on_local_error(const QString& text);
    void on_validation_error(const QString& text);
    // Closes what is left and deletes this object later; once only.
    void on_ended();

    ClientWindow* client_window() const { return client_; }
    VideoWindow* video_window() const { return video_; }
    RecordingMenu* recording_menu() const { return recording_; }

signals:
    // The connection thread is done; the object is about to go.
    void ended();

private:
    void post(ConnectionCommand command);
    void close_video_window();

    ContactPtr contact_;
    Prompts& prompts_;
    QPointer<QWidget> owner_;
    ConnectionHandle handle_;
    QPointer<ClientWindow> client_;
    QPointer<VideoWindow> video_;
    QPointer<RecordingMenu> recording_;
    std::shared_ptr<SoundTap> tap_;
    std::set<PasswordDialog*> password_dialogs_;
    bool ended_ = false;
    bool password_refused_ = false;
    bool logged_in_ = false;
    bool cancelled_ = false;
};

// The ConnectionView of the desktop client: every call re-posts itself to the GUI thread
// as a queued call on the ConnectionWindows; ask_password waits for the dialog's answer.
// Created on the GUI thread.
class GuiConnectionView : public ConnectionView {
public:
    explicit GuiConnectionView(ConnectionWindows* windows);
    // The connection is over even if it never got to say so (its thread could not start).
    ~GuiConnectionView() override;

    void on_connect_error(std::string text, std::string title) override;
    bool ask_password(std::string& text, bool& save) override;
    void on_password_refused() override;
    void on_logged_in() override;
    void on_client_window_open(ClientWindowSetup setup) override;
    void on_connection_lost() override;
    void on_remote_cpu(std::int32_t percent) override;
    void on_server_message(std::string text) override;
    void on_server_error(std::string text) override;
    void on_video_frame(std::shared_ptr<FrameSlot> frames) override;
    void on_video_devices(std::vector<std::string> names, std::int32_t selected) override;
    void on_audio_rx_devices(std::vector<std::string> names, std::int32_t selected) override;
    void on_audio_tx_devices(std::vector<std::string> names, std::int32_t selected) override;
    void on_video_stream(bool running) override;
    void on_audio_rx_stream(bool running) override;
    void on_audio_tx_stream(bool running) override;
    void on_video_window_open(VideoWindowSetup setup) override;
    void on_video_window_closed() override;
    void on_video_format(VideoFormatFields fields) override;
    void on_local_error(std::string text) override;
    void on_validation_error(std::string text) override;
    void on_ended() override;

private:
    // Runs `call` on the GUI thread with the windows, if they still exist then.
    void post(std::function<void(ConnectionWindows&)> call);

    QPointer<ConnectionWindows> windows_;
};

}  // namespace vantik
