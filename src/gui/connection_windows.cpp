/*
 * Links a connection thread to the GUI windows of one connection. GuiConnectionView is the view
 * the connection calls: each call converts its data to Qt types and posts it to the GUI thread,
 * where it is dropped if the ConnectionWindows object is gone. ask_password is the only call that
 * blocks, waiting for an answer. ConnectionWindows owns the password dialogs, the client window
 * and the video window with its recording menu, and forwards each report to whichever of them
 * exists; its on_ended acts at most once, closing both windows and deleting the object.
 */
#include "gui/connection_windows.h"

#include <QLineEdit>
#include <QWidget>

#include <future>
#include <optional>
#include <utility>

#include "gui/client_window.h"
#include "gui/gui_thread.h"
#include "gui/message_box.h"
#include "gui/password_dialog.h"
#include "gui/recording_menu.h"
#include "gui/video_window.h"
#include "gui/window_placement.h"

namespace vantik {

namespace {

QString text_of(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

ConnectionWindows::ConnectionWindows(ContactPtr contact, Prompts& prompts, QWidget* owner)
    : contact_(std::move(contact)), prompts_(prompts), owner_(owner) {}

// Dialogs are disconnected first, so their finished handlers cannot reach this object while it is
// destroyed. The windows are deleted through data(), which deletes nothing when the pointer is
// already null.
ConnectionWindows::~ConnectionWindows() {
    for (PasswordDialog* dialog : password_dialogs_) {
        dialog->disconnect(this);
        dialog->deleteLater();
    }
    delete video_.data();
    delete client_.data();
}

void ConnectionWindows::attach(ConnectionHandle handle, std::shared_ptr<SoundTap> tap) {
    handle_ = std::move(handle);
    tap_ = std::move(tap);
}

void ConnectionWindows::cancel_login() {
    if (!logging_in() || cancelled_) {
        return;
    }
    // Set before rejecting, so each dialog's finished handler sees it and answers false whatever
    // was typed.
    cancelled_ = true;
    // Each dialog answers "cancelled" to the connection thread as it closes.
    const std::set<PasswordDialog*> dialogs = password_dialogs_;
    for (PasswordDialog* dialog : dialogs) {
        dialog->reject();
    }
    post(CancelCommand{});
}

void ConnectionWindows::post(ConnectionCommand command) {
    handle_.post(std::move(command));
}

void ConnectionWindows::ask_password(const QString& text, bool save,
                                     std::function<void(bool, QString, bool)> answer) {
    QString name;
    if (contact_) {
        const ContactFields contact = contact_->get();
        name = text_of(contact.name);
        // The dialog names the contact as "name (host)" when the host differs from the name, just
        // the name otherwise, and nothing when there is no contact.
        if (contact.host != contact.name) {
            name += QStringLiteral(" (%1)").arg(text_of(contact.host));
        }
    }
    auto* dialog = new PasswordDialog(text, save, owner_, name, password_refused_);
    // The refusal note appears on this one dialog only; the next prompt starts without it unless
    // another refusal arrives.
    password_refused_ = false;
    if (contact_) {
        dialog->check_code_page(contact_->code_page(), prompts_);
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(owner_ ? Qt::WindowModal : Qt::ApplicationModal);
    password_dialogs_.insert(dialog);
    // The dialog deletes itself on close. This handler removes it from the set and reports it
    // accepted only if the login was not cancelled in the meantime.
    connect(dialog, &QDialog::finished, this, [this, dialog, answer = std::move(answer)](int r) {
        password_dialogs_.erase(dialog);
        answer(r == QDialog::Accepted && !cancelled_, dialog->text(), dialog->save());
    });
    dialog->open();
    dialog->password_field()->setFocus();
}

void ConnectionWindows::on_connect_error(const QString& text, const QString& title) {
    if (cancelled_) {
        return;  // the user ended the login: no error to show
    }
    prompts_.message(owner_, BoxIcon::warning, title, text);
}

void ConnectionWindows::on_client_window_open(const ClientWindowSetup& setup) {
    // Only the first open counts, and no open counts after the user cancelled the login.
    if (client_ || cancelled_) {
        return;
    }
    logged_in_ = true;
    // Commands from the window go straight to the connection handle, and the traffic callback
    // holds its own copy of the handle.
    client_ = new ClientWindow(
        setup, [this](ConnectionCommand command) { post(std::move(command)); }, prompts_,
        [handle = handle_] { return handle.traffic(); });
    client_->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the client window takes the video window with it.
    connect(client_, &ClientWindow::closing, this, [this] { close_video_window(); });
    place_window(client_);
    client_->show();
    client_->raise();
    client_->activateWindow();
}

void ConnectionWindows::close_video_window() {
    // Recording is stopped before the video window is dismissed and scheduled for deletion.
    if (recording_) {
        recording_->stop_recording();
    }
    if (video_) {
        video_->dismiss();
        video_->deleteLater();
        video_ = nullptr;
    }
}

void ConnectionWindows::on_connection_lost() {
    if (recording_) {
        recording_->stop_recording();
    }
    if (client_) {
        // Recording stops at once, but the window itself closes only when the user dismisses the
        // "Connection lost" box.
        client_->show_connection_lost();
    }
}

void ConnectionWindows::on_remote_cpu(std::int32_t percent) {
    if (client_) {
        client_->push_remote_cpu(percent);
    }
}

void ConnectionWindows::on_server_message(const QString& text) {
    if (client_) {
        client_->show_server_message(text);
    }
}

void ConnectionWindows::on_server_error(const QString& text) {
    if (client_) {
        client_->show_server_error(text);
    }
}

void ConnectionWindows::on_video_frame(const std::shared_ptr<FrameSlot>& frames) {
    if (video_ && frames) {
        video_->show_frame(*frames);
    }
}

void ConnectionWindows::on_video_devices(const std::vector<std::string>& names,
                                         std::int32_t selected) {
    if (client_) {
        client_->set_video_devices(names, selected);
    }
}

void ConnectionWindows::on_audio_rx_devices(const std::vector<std::string>& names,
                                            std::int32_t selected) {
    if (client_) {
        client_->set_audio_rx_devices(names, selected);
    }
}

void ConnectionWindows::on_audio_tx_devices(const std::vector<std::string>& names,
                                            std::int32_t selected) {
    if (client_) {
        client_->set_audio_tx_devices(names, selected);
    }
}

void ConnectionWindows::on_video_stream(bool running) {
    if (video_) {
        video_->set_stream_running(running);
    }
    // A stopped stream ends any recording; a started stream only updates the window.
    if (!running && recording_) {
        recording_->stop_recording();
    }
}

void ConnectionWindows::on_audio_rx_stream(bool running) {
    if (client_) {
        client_->set_audio_rx_running(running);
    }
}

void ConnectionWindows::on_audio_tx_stream(bool running) {
    if (client_) {
        client_->set_audio_tx_running(running);
    }
}

void ConnectionWindows::on_video_window_open(const VideoWindowSetup& setup) {
    // A video window opens only beside a client window, and only one at a time.
    if (video_ || !client_) {
        return;
    }
    video_ = new VideoWindow(
        setup, [this](ConnectionCommand command) { post(std::move(command)); }, prompts_);
    // The recording menu gets the contact's name (empty without a contact) and the sound tap given
    // to attach.
    recording_ = new RecordingMenu(video_, contact_ ? text_of(contact_->get().name) : QString(),
                                   tap_, prompts_);
    place_window(video_);
    video_->show();
}

void ConnectionWindows::on_video_window_closed() {
    close_video_window();
}

void ConnectionWindows::on_video_format(const VideoFormatFields& fields) {
    if (video_) {
        video_->set_format(fields);
    }
}

void ConnectionWindows::on_local_error(const QString& text) {
    if (client_) {
        client_->show_local_error(text);
    }
}

void ConnectionWindows::on_validation_error(const QString& text) {
    if (video_) {
        video_->show_validation_error(text);
    }
}

void ConnectionWindows::on_ended() {
    // Guards against a second call, since GuiConnectionView posts on_ended both from its on_ended
    // and from its destructor.
    if (ended_) {
        return;
    }
    ended_ = true;
    close_video_window();
    if (client_) {
        // Closing the client window runs its closeEvent, which sends the close command and emits
        // closing. That signal reaches close_video_window again after it has already run.
        client_->close();
    }
    emit ended();
    // Deletion is deferred, since this call is still running inside a posted call that holds a
    // reference to this object.
    deleteLater();
}

GuiConnectionView::GuiConnectionView(ConnectionWindows* windows) : windows_(windows) {}

GuiConnectionView::~GuiConnectionView() {
    // Ensures the windows are torn down when the view goes away, even if the connection never
    // reported its end.
    post([](ConnectionWindows& w) { w.on_ended(); });
}

void GuiConnectionView::post(std::function<void(ConnectionWindows&)> call) {
    // windows_ is checked on the GUI thread when the call runs, so reports that arrive after the
    // windows are deleted are dropped.
    post_to_gui_thread([windows = windows_, call = std::move(call)] {
        if (ConnectionWindows* w = windows.data()) {
            call(*w);
        }
    });
}

void GuiConnectionView::on_connect_error(std::string text, std::string title) {
    post([text = text_of(text), title = text_of(title)](ConnectionWindows& w) {
        w.on_connect_error(text, title);
    });
}

bool GuiConnectionView::ask_password(std::string& text, bool& save) {
    struct Answer {
        QString text;
        bool save = false;
    };
    // The promise is shared because the posted task and the dialog's answer callback each hold it.
    // If every holder is dropped without an answer, future.get throws, which is caught below.
    auto promise = std::make_shared<std::promise<std::optional<Answer>>>();
    std::future<std::optional<Answer>> future = promise->get_future();
    // save is copied in here, and the caller's text and save are written only after a positive
    // answer.
    post_to_gui_thread([windows = windows_, promise, initial = text_of(text), save] {
        ConnectionWindows* w = windows.data();
        if (w == nullptr) {
            promise->set_value(std::nullopt);
            return;
        }
        w->ask_password(initial, save, [promise](bool ok, QString entered, bool keep) {
            if (ok) {
                promise->set_value(Answer{std::move(entered), keep});
            } else {
                promise->set_value(std::nullopt);
            }
        });
    });
    std::optional<Answer> answer;
    try {
        // Blocks the connection thread until the dialog closes or the windows are gone.
        answer = future.get();
    } catch (const std::future_error&) {
        return false;  // the GUI went away before anyone answered
    }
    if (!answer) {
        return false;
    }
    text = answer->text.toStdString();
    save = answer->save;
    return true;
}

void GuiConnectionView::on_password_refused() {
    post([](ConnectionWindows& w) { w.on_password_refused(); });
}

// Nothing to forward here; the client window appears on on_client_window_open.
void GuiConnectionView::on_logged_in() {}

void GuiConnectionView::on_client_window_open(ClientWindowSetup setup) {
    post([setup = std::move(setup)](ConnectionWindows& w) { w.on_client_window_open(setup); });
}

void GuiConnectionView::on_connection_lost() {
    post([](ConnectionWindows& w) { w.on_connection_lost(); });
}

void GuiConnectionView::on_remote_cpu(std::int32_t percent) {
    post([percent](ConnectionWindows& w) { w.on_remote_cpu(percent); });
}

void GuiConnectionView::on_server_message(std::string text) {
    post([text = text_of(text)](ConnectionWindows& w) { w.on_server_message(text); });
}

void GuiConnectionView::on_server_error(std::string text) {
    post([text = text_of(text)](ConnectionWindows& w) { w.on_server_error(text); });
}

void GuiConnectionView::on_video_frame(std::shared_ptr<FrameSlot> frames) {
    // The frame slot is shared, not copied, on its way to the GUI thread.
    post([frames = std::move(frames)](ConnectionWindows& w) { w.on_video_frame(frames); });
}

void GuiConnectionView::on_video_devices(std::vector<std::string> names, std::int32_t selected) {
    post([names = std::move(names), selected](ConnectionWindows& w) {
        w.on_video_devices(names, selected);
    });
}

void GuiConnectionView::on_audio_rx_devices(std::vector<std::string> names, std::int32_t selected) {
    post([names = std::move(names), selected](ConnectionWindows& w) {
        w.on_audio_rx_devices(names, selected);
    });
}

void GuiConnectionView::on_audio_tx_devices(std::vector<std::string> names, std::int32_t selected) {
    post([names = std::move(names), selected](ConnectionWindows& w) {
        w.on_audio_tx_devices(names, selected);
    });
}

void GuiConnectionView::on_video_stream(bool running) {
    post([running](ConnectionWindows& w) { w.on_video_stream(running); });
}

void GuiConnectionView::on_audio_rx_stream(bool running) {
    post([running](ConnectionWindows& w) { w.on_audio_rx_stream(running); });
}

void GuiConnectionView::on_audio_tx_stream(bool running) {
    post([running](ConnectionWindows& w) { w.on_audio_tx_stream(running); });
}

void GuiConnectionView::on_video_window_open(VideoWindowSetup setup) {
    post([setup = std::move(setup)](ConnectionWindows& w) { w.on_video_window_open(setup); });
}

void GuiConnectionView::on_video_window_closed() {
    post([](ConnectionWindows& w) { w.on_video_window_closed(); });
}

void GuiConnectionView::on_video_format(VideoFormatFields fields) {
    post([fields = std::move(fields)](ConnectionWindows& w) { w.on_video_format(fields); });
}

void GuiConnectionView::on_local_error(std::string text) {
    post([text = text_of(text)](ConnectionWindows& w) { w.on_local_error(text); });
}

void GuiConnectionView::on_validation_error(std::string text) {
    post([text = text_of(text)](ConnectionWindows& w) { w.on_validation_error(text); });
}

void GuiConnectionView::on_ended() {
    post([](ConnectionWindows& w) { w.on_ended(); });
}

}  // namespace vantik
