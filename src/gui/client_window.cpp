/*
 * Builds the fixed-size client window from dialog units, fills its lists from what the connection
 * reports and sends each user action through the command sink. The set_*_devices calls refill the
 * device lists. The running calls lock a stream's lists and set its Start button. Closing sends
 * the current selections once as a close command and then emits closing. Boxes go through Prompts,
 * with server and local texts folded per title by BoxFold.
 */
#include "gui/client_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>

#include "gui/dialog_units.h"
#include "gui/group_box.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/performance_panel.h"
#include "gui/state_button.h"
#include "gui/window_placement.h"

namespace vantik {

namespace {

QComboBox* make_list(QWidget* parent, const DialogUnits& du, int x, int y, int width) {
    auto* list = new QComboBox(parent);
    // A drop-down list is as high as its font asks, at most the 14 units of a button.
    const QRect rect = du.rect(x, y, width, 14);
    list->setGeometry(rect.x(), rect.y(), rect.width(),
                      std::min(rect.height(), list->sizeHint().height()));
    return list;
}

// Makes an icon-only button of either class; the caption is carried only as tooltip and accessible
// name, and the icon is drawn at 16 x 16 pixels.
template <typename Button>
Button* make_icon_button(QWidget* parent, const DialogUnits& du, QRect units, Picture picture,
                         const QString& caption) {
    auto* button = new Button(parent);
    button->setGeometry(du.rect(units.x(), units.y(), units.width(), units.height()));
    button->setIcon(picture_icon(picture));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(caption);
    button->setAccessibleName(caption);
    return button;
}

// Replaces the whole list. A selected index outside the new names leaves nothing selected (index
// -1) instead of keeping an old choice.
void fill_devices(QComboBox* list, const std::vector<std::string>& names, std::int32_t selected) {
    list->clear();
    for (const std::string& name : names) {
        list->addItem(QString::fromStdString(name));
    }
    list->setCurrentIndex(selected >= 0 && selected < list->count() ? selected : -1);
}

}  // namespace

// Built once on first use. The order matters, because combo index and AudioFormatId are used as
// the same number below.
const QStringList& audio_format_texts() {
    static const QStringList texts{QStringLiteral("1x11"), QStringLiteral("2x11"),
                                   QStringLiteral("1x22"), QStringLiteral("2x22"),
                                   QStringLiteral("1x44"), QStringLiteral("2x44")};
    return texts;
}

// The flags give a title bar with system menu, minimize and close buttons but no maximize button,
// which matches the fixed size set below.
ClientWindow::ClientWindow(const ClientWindowSetup& setup, CommandSink commands, Prompts& prompts,
                           std::function<TrafficCounters()> traffic, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      commands_(std::move(commands)),
      prompts_(prompts),
      boxes_(prompts, this) {
    setWindowTitle(QString::fromStdString(setup.title));
    setWindowIcon(picture_icon(Picture::App));
    setFont(dialog_font());
    const DialogUnits du(font());
    // The size is 279 x 125 dialog units, so the window scales with the dialog font instead of
    // having a fixed pixel size.
    setFixedSize(du.size(279, 125));

    make_group_box(this, QStringLiteral(" Video "), du.rect(4, 6, 171, 33));
    video_devices_ = make_list(this, du, 11, 18, 135);
    open_ = make_icon_button<QPushButton>(this, du, {152, 18, 15, 14}, Picture::Connect,
                                          QStringLiteral("Open"));

    make_group_box(this, QStringLiteral(" Audio Rx "), du.rect(4, 43, 171, 35));
    rx_devices_ = make_list(this, du, 12, 56, 92);
    rx_formats_ = make_list(this, du, 109, 56, 37);
    rx_start_ = make_icon_button<StateButton>(this, du, {152, 56, 15, 14}, Picture::Start,
                                              QStringLiteral("Start"));

    make_group_box(this, QStringLiteral(" Audio Tx "), du.rect(4, 82, 171, 35));
    tx_devices_ = make_list(this, du, 12, 95, 92);
    tx_formats_ = make_list(this, du, 109, 95, 37);
    tx_start_ = make_icon_button<StateButton>(this, du, {152, 95, 15, 14}, Picture::Start,
                                              QStringLiteral("Start"));

    top_ = make_icon_button<PushLikeButton>(this, du, {255, 9, 15, 14}, Picture::Top,
                                            QStringLiteral("Top"));
    zip_ = make_icon_button<PushLikeButton>(this, du, {235, 9, 15, 14}, Picture::Zip,
                                            QStringLiteral("ZIP"));

    QGroupBox* performance =
        make_group_box(this, QStringLiteral(" Performance "), du.rect(180, 29, 95, 88));
    // The panel takes the Performance group box's exact rectangle and is stacked beneath it, so
    // the box's frame and title stay drawn over the panel.
    panel_ = new PerformancePanel(std::move(traffic), du, this);
    panel_->setGeometry(performance->geometry());
    panel_->stackUnder(performance);

    for (const QString& text : audio_format_texts()) {
        rx_formats_->addItem(text);
        tx_formats_->addItem(text);
    }
    // Stored format ids outside 0 ... 5 select nothing, rather than being clamped to a
    // neighbouring format.
    const auto format_index = [](std::int32_t id) { return id >= 0 && id < 6 ? id : -1; };
    rx_formats_->setCurrentIndex(format_index(setup.audio_rx_format));
    tx_formats_->setCurrentIndex(format_index(setup.audio_tx_format));
    zip_->setChecked(setup.zip);

    connect(zip_, &QPushButton::clicked, this,
            [this](bool checked) { commands_(ZipCommand{checked}); });
    connect(top_, &QPushButton::clicked, this,
            [this](bool checked) { set_stays_on_top(this, checked); });
    // With no device selected, currentIndex is -1 and the click sends nothing.
    connect(open_, &QPushButton::clicked, this, [this] {
        const int selection = video_devices_->currentIndex();
        if (selection >= 0) {
            commands_(OpenVideoDeviceCommand{selection});
        }
    });
    connect(rx_start_, &QPushButton::clicked, this,
            [this] { start_audio(AudioDirection::receive); });
    connect(tx_start_, &QPushButton::clicked, this, [this] { start_audio(AudioDirection::send); });
}

ClientWindow::~ClientWindow() = default;

QPushButton* ClientWindow::audio_rx_start() const {
    return rx_start_;
}

QPushButton* ClientWindow::audio_tx_start() const {
    return tx_start_;
}

void ClientWindow::start_audio(AudioDirection direction) {
    const bool receive = direction == AudioDirection::receive;
    AudioStartCommand command;
    command.direction = direction;
    // running is the Start button's checked state as read when the click is handled. The device
    // and format fields are combo indices, -1 when nothing is selected.
    command.running = (receive ? rx_start_ : tx_start_)->isChecked();
    command.device_selection = (receive ? rx_devices_ : tx_devices_)->currentIndex();
    command.format_selection = (receive ? rx_formats_ : tx_formats_)->currentIndex();
    commands_(command);
}

void ClientWindow::set_video_devices(const std::vector<std::string>& names, std::int32_t selected) {
    fill_devices(video_devices_, names, selected);
}

void ClientWindow::set_audio_rx_devices(const std::vector<std::string>& names,
                                        std::int32_t selected) {
    fill_devices(rx_devices_, names, selected);
}

void ClientWindow::set_audio_tx_devices(const std::vector<std::string>& names,
                                        std::int32_t selected) {
    fill_devices(tx_devices_, names, selected);
}

void ClientWindow::set_audio_rx_running(bool running) {
    // While a stream runs, its device and format lists are disabled, so neither selection can
    // change until the stream stops.
    rx_devices_->setEnabled(!running);
    rx_formats_->setEnabled(!running);
    rx_start_->setChecked(running);
}

void ClientWindow::set_audio_tx_running(bool running) {
    tx_devices_->setEnabled(!running);
    tx_formats_->setEnabled(!running);
    tx_start_->setChecked(running);
}

void ClientWindow::push_remote_cpu(std::int32_t percent) {
    panel_->push_remote_cpu(percent);
}

void ClientWindow::show_connection_lost() {
    // The close callback runs once the user dismisses the box, so the window closes only after the
    // loss has been read.
    prompts_.message(this, BoxIcon::information, QStringLiteral("Warning"),
                     QStringLiteral("Connection lost"), [this] { close(); });
}

void ClientWindow::show_server_message(const QString& text) {
    boxes_.show(BoxIcon::information, QStringLiteral("Server message"), text);
}

void ClientWindow::show_server_error(const QString& text) {
    boxes_.show(BoxIcon::warning, QStringLiteral("Server error"), text);
}

void ClientWindow::show_local_error(const QString& text) {
    boxes_.show(BoxIcon::warning, QStringLiteral("Local error"), text);
}

// The order follows ClientSelections: video device, audio rx device, audio tx device, rx format,
// tx format.
ClientSelections ClientWindow::selections() const {
    return {video_devices_->currentIndex(), rx_devices_->currentIndex(),
            tx_devices_->currentIndex(), rx_formats_->currentIndex(), tx_formats_->currentIndex()};
}

void ClientWindow::closeEvent(QCloseEvent* event) {
    // Every close is accepted. closed_ ensures that a second close event sends nothing more.
    event->accept();
    if (closed_) {
        return;
    }
    closed_ = true;
    const ClientSelections chosen = selections();
    // The selections go to the connection as a close command before closing is emitted to the
    // window's owner.
    commands_(ClientWindowCloseCommand{chosen.video_device, chosen.audio_rx_device,
                                       chosen.audio_tx_device, chosen.audio_rx_format,
                                       chosen.audio_tx_format});
    emit closing(chosen);
}

}  // namespace vantik
