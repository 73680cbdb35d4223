#pragma once
// The client window of one connection: the server's video devices and the Open button,
// the two audio streams with their devices, formats and Start buttons, "ZIP", "Top" and
// the performance panel. It shows what the connection reports and forwards each click
// as a command; it never talks to the server itself. The Start buttons follow the
// stream states that the connection reports, never a click.
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "core/connection/connection.h"
#include "gui/box_fold.h"

class QComboBox;
class QPushButton;

namespace vantik {

class PerformancePanel;
class Prompts;
class StateButton;

using CommandSink = std::function<void(ConnectionCommand)>;

// The selections written back into the contact when the window closes.
struct ClientSelections {
    std::int32_t video_device = -1;
    std::int32_t audio_rx_device = -1;
    std::int32_t audio_tx_device = -1;
    std::int32_t audio_rx_format = -1;
    std::int32_t audio_tx_format = -1;
};

class ClientWindow : public QWidget {
    Q_OBJECT
public:
    // `traffic` gives the connection's byte counters for the panel.
    ClientWindow(const ClientWindowSetup& setup, CommandSink commands, Prompts& prompts,
                 std::function<TrafficCounters()> traffic, QWidget* parent = nullptr);
    ~ClientWindow() override;

    void set_video_devices(const std::vector<std::string>& names, std::int32_t selected);
    void set_audio_rx_devices(const std::vector<std::string>& names, std::int32_t selected);
    void set_audio_tx_devices(const std::vector<std::string>& names, std::int32_t selected);
    void set_audio_rx_running(bool running);
    void set_audio_tx_running(bool running);
    void push_remote_cpu(std::int32_t percent);

    // Boxes: "Connection lost" closes the window once the user has closed the box. The
    // server's texts and the local errors keep one box per title (BoxFold).
    void show_connection_lost();
    void show_server_message(const QString& text);
    void show_server_error(const QString& text);
    void show_local_error(const QString& text);

    ClientSelections selections() const;

    QComboBox* video_devices() const { return video_devices_; }
    QComboBox* audio_rx_devices() const { return rx_devices_; }
    QComboBox* audio_rx_formats() const { return rx_formats_; }
    QComboBox* audio_tx_devices() const { return tx_devices_; }
    QComboBox* audio_tx_formats() const { return tx_formats_; }
    QPushButton* open_button() const { return open_; }
    QPushButton* audio_rx_start() const;
    QPushButton* audio_tx_start() const;
    QPushButton* zip_button() const { return zip_; }
    QPushButton* top_button() const { return top_; }
    PerformancePanel* panel() const { return panel_; }

signals:
    // The window is closing with these selections; the connection ends.
    void closing(vantik::ClientSelections selections);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void start_audio(AudioDirection direction);

    CommandSink commands_;
    Prompts& prompts_;
    BoxFold boxes_;
    bool closed_ = false;
    QComboBox* video_devices_;
    QPushButton* open_;
    QComboBox* rx_devices_;
    QComboBox* rx_formats_;
    StateButton* rx_start_;
    QComboBox* tx_devices_;
    QComboBox* tx_formats_;
    StateButton* tx_start_;
    QPushButton* top_;
    QPushButton* zip_;
    PerformancePanel* panel_;
};

// The six audio format texts, index = AudioFormatId: "1x11", "2x11", ... "2x44".
const QStringList& audio_format_texts();

}  // namespace vantik
