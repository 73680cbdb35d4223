// The client and video windows of a connection, driven by made-up engine events (no
// network): lists, selections, Start states, locked controls, format fields, titles,
// boxes, the picture and its layout, and the commands each control sends.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleOptionGroupBox>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connection/scripted_peer.h"
#include "core/audio/memory_backend.h"
#include "core/protocol/handshake.h"
#include "gui/box_fold.h"
#include "gui/client_window.h"
#include "gui/connection_windows.h"
#include "gui/connector.h"
#include "gui/fake_prompts.h"
#include "gui/password_dialog.h"
#include "gui/performance_panel.h"
#include "gui/video_window.h"
#include "gui/window_placement.h"

namespace vantik {
namespace {

using test::FakePrompts;

// Collects every command a window sends through its sink, in send order, so a test can check the
// latest one or walk the whole sequence.
struct Recorder {
    CommandSink sink() {
        // The sink captures this, so the Recorder must outlive every window holding the sink; in
        // the fixtures it is a member, and the windows are locals of the test body, destroyed
        // first.
        return [this](ConnectionCommand command) { commands.push_back(std::move(command)); };
    }
    // Looks only at the newest command. It is null both when nothing was recorded and when the
    // newest command is another alternative: after a ZipCommand and then an
    // OpenVideoDeviceCommand, last<ZipCommand>() is null.
    template <typename T>
    const T* last() const {
        return commands.empty() ? nullptr : std::get_if<T>(&commands.back());
    }
    // The last command, which must be a T (else the test fails with an exception).
    template <typename T>
    const T& last_as() const {
        // On an empty vector, size() - 1 wraps to the largest size_t, so at() throws out_of_range;
        // a command of another type makes std::get throw bad_variant_access. Either way the
        // exception fails the test.
        return std::get<T>(commands.at(commands.size() - 1));
    }
    // Everything sent so far. Tests clear it before the step they check, so setup traffic does not
    // count.
    std::vector<ConnectionCommand> commands;
};

// Texts of a combo box's entries in list order, for comparing a whole list with an expected
// QStringList; an empty box gives an empty list.
QStringList items(const QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i) {
        texts << box->itemText(i);
    }
    return texts;
}

// A frame of one colour in rgb24, for checking what the video window paints and where.
std::unique_ptr<VideoFrame> solid_frame(int width, int height, QColor colour) {
    auto frame = std::make_unique<VideoFrame>();
    frame->width = width;
    frame->height = height;
    // Checked with EXPECT rather than ASSERT, so a failed reshape marks the test failed but the
    // frame is still returned.
    EXPECT_TRUE(frame->picture.reshape(width, height, PixelLayout::rgb24));
    std::uint8_t* pixels = frame->picture.pixels.get();
    const std::size_t size = frame->picture.size_bytes();
    // The loop steps three bytes at a time and writes red, green and blue at offsets 0, 1 and 2 of
    // each step.
    for (std::size_t i = 0; i < size; i += 3) {
        pixels[i] = static_cast<std::uint8_t>(colour.red());
        pixels[i + 1] = static_cast<std::uint8_t>(colour.green());
        pixels[i + 2] = static_cast<std::uint8_t>(colour.blue());
    }
    return frame;
}

// Ten entries, two named and eight empty. The windows keep all ten, so a stored choice of 10 is
// one past the end and leaves no selection.
const std::vector<std::string> kDevices{"Camera", "Screen", "", "", "", "", "", "", "", ""};

// ---- Client window ---------------------------------------------------------------

class ClientWindowTest : public ::testing::Test {
protected:
    // Gives a known title when the setup has none. Each window sends to the fixture's recorder and
    // shows boxes through the fake prompts, with no parent.
    std::unique_ptr<ClientWindow> open(ClientWindowSetup setup = {}) {
        if (setup.title.empty()) {
            setup.title = "Office - Vantik 2";
        }
        auto window = std::make_unique<ClientWindow>(setup, recorder.sink(), prompts, nullptr);
        // Shown, so clicks and closes go through real widget events.
        window->show();
        return window;
    }

    Recorder recorder;
    FakePrompts prompts;
};

TEST_F(ClientWindowTest, OpensWithFormatsSelectionsAndZipChecked) {
    ClientWindowSetup setup;
    setup.audio_rx_format = 3;
    setup.audio_tx_format = 6;  // outside the list: no selection
    auto w = open(setup);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Office - Vantik 2"));
    const QStringList formats{"1x11", "2x11", "1x22", "2x22", "1x44", "2x44"};
    EXPECT_EQ(items(w->audio_rx_formats()), formats);
    EXPECT_EQ(items(w->audio_tx_formats()), formats);
    EXPECT_EQ(w->audio_rx_formats()->currentIndex(), 3);
    EXPECT_EQ(w->audio_tx_formats()->currentIndex(), -1);
    EXPECT_TRUE(w->zip_button()->isChecked());
    EXPECT_FALSE(w->audio_rx_start()->isChecked());
    EXPECT_EQ(w->audio_rx_start()->toolTip(), QStringLiteral("Start"));
    EXPECT_EQ(w->open_button()->toolTip(), QStringLiteral("Open"));
    EXPECT_TRUE(recorder.commands.empty()) << "opening sends nothing by itself";
}

TEST_F(ClientWindowTest, DeviceListsTakeTheStoredChoiceWhenItExists) {
    auto w = open();
    // The stored choice 1 selects "Screen"; 10 equals the count, so it is out of range and the
    // list stays unselected (-1).
    w->set_video_devices(kDevices, 1);
    EXPECT_EQ(w->video_devices()->count(), 10);
    EXPECT_EQ(w->video_devices()->currentIndex(), 1);
    w->set_video_devices(kDevices, 10);
    EXPECT_EQ(w->video_devices()->currentIndex(), -1);
    w->set_audio_rx_devices({"Default", "Mic"}, 1);
    EXPECT_EQ(w->audio_rx_devices()->currentText(), QStringLiteral("Mic"));
    // One entry, stored choice 5: out of range, so no selection.
    w->set_audio_tx_devices({"Default"}, 5);
    EXPECT_EQ(w->audio_tx_devices()->currentIndex(), -1);
}

TEST_F(ClientWindowTest, StartButtonsFollowTheStreamNotTheClick) {
    auto w = open();
    w->set_audio_rx_devices({"Default", "Mic"}, 0);
    w->audio_rx_formats()->setCurrentIndex(4);
    // Bundles one direction's controls with its setter, so the same checks run once for receive
    // and once for send.
    struct Stream {
        const char* name;
        QPushButton* start;
        QComboBox* devices;
        QComboBox* formats;
        std::function<void(bool)> set_running;
        AudioDirection direction;
    };
    const Stream streams[] = {
        {"receive", w->audio_rx_start(), w->audio_rx_devices(), w->audio_rx_formats(),
         [&](bool r) { w->set_audio_rx_running(r); }, AudioDirection::receive},
        {"send", w->audio_tx_start(), w->audio_tx_devices(), w->audio_tx_formats(),
         [&](bool r) { w->set_audio_tx_running(r); }, AudioDirection::send},
    };
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.name);
        // The list is refilled directly, so both directions have a device at index 0 whatever
        // set_audio_rx_devices put there earlier; format 4 makes the command carry a selection
        // other than 0.
        s.devices->clear();
        s.devices->addItems({"Default", "Device"});
        s.devices->setCurrentIndex(0);
        s.formats->setCurrentIndex(4);

        // The command's running field holds the stream's state before the click: false here while
        // stopped, true after set_running(true). The button changes only when the window is told
        // the stream's state.
        QTest::mouseClick(s.start, Qt::LeftButton);
        EXPECT_FALSE(s.start->isChecked()) << "a click does not toggle";
        const auto* start = recorder.last<AudioStartCommand>();
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->direction, s.direction);
        EXPECT_FALSE(start->running);
        EXPECT_EQ(start->device_selection, 0);
        EXPECT_EQ(start->format_selection, 4);

        // A running stream checks Start and locks the device and format lists, so neither can
        // change under a live stream.
        s.set_running(true);
        EXPECT_TRUE(s.start->isChecked());
        EXPECT_FALSE(s.devices->isEnabled());
        EXPECT_FALSE(s.formats->isEnabled());
        QTest::mouseClick(s.start, Qt::LeftButton);
        EXPECT_TRUE(s.start->isChecked()) << "stays checked until the server ends the stream";
        ASSERT_NE(recorder.last<AudioStartCommand>(), nullptr);
        EXPECT_TRUE(recorder.last_as<AudioStartCommand>().running);

        // Only the reported end of the stream unchecks Start and unlocks the lists again.
        s.set_running(false);
        EXPECT_FALSE(s.start->isChecked());
        EXPECT_TRUE(s.devices->isEnabled());
        EXPECT_TRUE(s.formats->isEnabled());
    }
}

TEST_F(ClientWindowTest, ZipOpenTopAndClose) {
    auto w = open();
    // ZIP opens checked, so the first click sends on=false and the second on=true.
    QTest::mouseClick(w->zip_button(), Qt::LeftButton);
    ASSERT_NE(recorder.last<ZipCommand>(), nullptr);
    EXPECT_FALSE(recorder.last_as<ZipCommand>().on);
    QTest::mouseClick(w->zip_button(), Qt::LeftButton);
    EXPECT_TRUE(recorder.last_as<ZipCommand>().on);

    // No video device is selected yet, so Open must send nothing; the count before the click shows
    // that.
    const std::size_t before = recorder.commands.size();
    QTest::mouseClick(w->open_button(), Qt::LeftButton);
    EXPECT_EQ(recorder.commands.size(), before) << "no device chosen: nothing happens";
    // The stored choice is 0, but the user then picks 1, and Open sends the current selection, not
    // the stored one.
    w->set_video_devices(kDevices, 0);
    w->video_devices()->setCurrentIndex(1);
    QTest::mouseClick(w->open_button(), Qt::LeftButton);
    ASSERT_NE(recorder.last<OpenVideoDeviceCommand>(), nullptr);
    EXPECT_EQ(recorder.last_as<OpenVideoDeviceCommand>().selection, 1);

    // Top only toggles the stay-on-top hint on the window itself; no command is checked for it.
    QTest::mouseClick(w->top_button(), Qt::LeftButton);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    QTest::mouseClick(w->top_button(), Qt::LeftButton);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);

    // The close command reports the current selections: video 1 chosen above, Audio Rx device 1
    // from the stored choice, Audio Tx device -1 because its list was never filled, Audio Rx
    // format 0 from the default setup, and Audio Tx format 2 set here.
    w->set_audio_rx_devices({"Default", "Mic"}, 1);
    w->audio_tx_formats()->setCurrentIndex(2);
    QSignalSpy closing(w.get(), &ClientWindow::closing);
    w->close();
    EXPECT_EQ(closing.count(), 1);
    const auto* close = recorder.last<ClientWindowCloseCommand>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->video_device, 1);
    EXPECT_EQ(close->audio_rx_device, 1);
    EXPECT_EQ(close->audio_tx_device, -1);
    EXPECT_EQ(close->audio_rx_format, 0);
    EXPECT_EQ(close->audio_tx_format, 2);
}

// Share of a button's pixels in the palette's highlight hue.
double highlighted_share(QPushButton* button) {
    // Counts the pixels whose saturation is above 60 and whose hue is within 20 of the palette's
    // highlight hue, as a share of all pixels. Grey pixels have saturation 0 and are never
    // counted. For example, 100 matching pixels in a 20x20 grab give 0.25.
    const QImage image = button->grab().toImage();
    const QColor highlight = button->palette().color(QPalette::Highlight);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.hsvSaturation() > 60 && std::abs(c.hsvHue() - highlight.hsvHue()) < 20) {
                ++count;
            }
        }
    }
    return static_cast<double>(count) / (image.width() * image.height());
}

// Start (video, Audio Rx, Audio Tx), ZIP and Top pressed are unmistakable in the default
// style: tinted and framed in the highlight colour, icon and tooltip unchanged.
TEST_F(ClientWindowTest, PressedButtonsAreHighlightedAndKeepTheirIcons) {
    auto client = open();
    VideoWindowSetup video_setup;
    VideoWindow video(video_setup, recorder.sink(), prompts);
    video.show();
    const std::pair<const char*, QPushButton*> buttons[] = {
        {"video Start", video.start_button()},
        {"video Top", video.top_button()},
        {"Audio Rx Start", client->audio_rx_start()},
        {"Audio Tx Start", client->audio_tx_start()},
        {"ZIP", client->zip_button()},
        {"Top", client->top_button()},
    };
    for (const auto& [name, button] : buttons) {
        SCOPED_TRACE(name);
        // Icon key and tooltip are taken before pressing, to show that pressing tints the button
        // without swapping its icon or text.
        const qint64 icon = button->icon().cacheKey();
        const QString tip = button->toolTip();
        button->setChecked(false);
        const double released = highlighted_share(button);
        button->setChecked(true);
        const double pressed = highlighted_share(button);
        // Pressing must add more than a quarter of the button's area in highlight hue, for example
        // 0.05 released and 0.40 pressed.
        EXPECT_GT(pressed - released, 0.25) << released << " -> " << pressed;
        EXPECT_EQ(button->icon().cacheKey(), icon);
        EXPECT_EQ(button->toolTip(), tip);
        // The icon is still drawn on top: the centre differs from the tint around it.
        const QImage image = button->grab().toImage();
        const QPoint centre = image.rect().center();
        const QColor tint = image.pixelColor(4, image.height() / 2);
        bool icon_seen = false;
        for (int dx = -4; dx <= 4 && !icon_seen; ++dx) {
            icon_seen = image.pixelColor(centre + QPoint(dx, 0)) != tint;
        }
        EXPECT_TRUE(icon_seen);
    }
}

// Group boxes put their title in the frame's top line, in the default style.
TEST_F(ClientWindowTest, GroupBoxTitlesSitInTheFrameLine) {
    auto client = open();
    VideoWindowSetup video_setup;
    VideoWindow video(video_setup, recorder.sink(), prompts);
    QList<QGroupBox*> boxes = client->findChildren<QGroupBox*>();
    boxes += video.findChildren<QGroupBox*>();
    // Six group boxes across the client and video windows together; a different count means the
    // layout changed and the loop would check the wrong set.
    ASSERT_EQ(boxes.size(), 6);
    for (QGroupBox* box : boxes) {
        SCOPED_TRACE(box->title().toStdString());
        // The style option is filled by hand with the box's title, frame and label sub-controls,
        // so the style reports where it would draw them. A frame top below the label's top and
        // above its bottom means the frame line runs through the title.
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        option.lineWidth = 1;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxLabel, box);
        const QRect frame = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxFrame, box);
        EXPECT_GT(frame.top(), label.top());
        EXPECT_LT(frame.top(), label.bottom());
        // The title must also fit within the box's width.
        EXPECT_LE(label.width(), box->width());
    }
}

TEST_F(ClientWindowTest, ServerBoxesHaveTheirTitlesAndIcons) {
    auto w = open();
    w->show_server_message(QStringLiteral("Hello"));
    w->show_server_error(QStringLiteral("Broken"));
    w->show_local_error(QStringLiteral("Can't open audio output device"));
    // One box per call, each with the client window as parent, so the boxes stay with their
    // connection's window.
    ASSERT_EQ(prompts.boxes.size(), 3u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Server message"));
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::information);
    EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Hello"));
    EXPECT_EQ(prompts.boxes[1].title, QStringLiteral("Server error"));
    EXPECT_EQ(prompts.boxes[1].icon, BoxIcon::warning);
    EXPECT_EQ(prompts.boxes[2].title, QStringLiteral("Local error"));
    EXPECT_EQ(prompts.boxes[2].icon, BoxIcon::warning);
    for (const auto& box : prompts.boxes) {
        EXPECT_EQ(box.parent, w.get());
    }
}

// A flood of texts keeps one box per title: later texts go into the open box (the newest
// and how many more came); once the box is closed, the next text opens a new one.
TEST_F(ClientWindowTest, TextsFoldIntoTheOpenBoxOfTheirTitle) {
    auto w = open();
    // 3000 server errors and 3000 local errors, interleaved, so both titles fold at once and
    // neither disturbs the other.
    for (int i = 0; i < 3000; ++i) {
        w->show_server_error(QStringLiteral("Err %1").arg(i));
        w->show_local_error(QStringLiteral("Local %1").arg(i));
    }
    w->show_server_message(QStringLiteral("Hello"));
    ASSERT_EQ(prompts.boxes.size(), 3u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Server error"));
    // The expected text comes from BoxFold::folded_text itself. The first text, "Err 0", opened
    // the box, and each of the 2999 later texts folded into it, so the count is 2999 and the
    // newest is "Err 2999".
    EXPECT_EQ(prompts.boxes[0].text, BoxFold::folded_text(QStringLiteral("Err 2999"), 2999));
    EXPECT_TRUE(prompts.boxes[0].text.contains(QStringLiteral("2999 more")));
    EXPECT_EQ(prompts.boxes[1].title, QStringLiteral("Local error"));
    EXPECT_EQ(prompts.boxes[1].text, BoxFold::folded_text(QStringLiteral("Local 2999"), 2999));
    EXPECT_EQ(prompts.boxes[2].text, QStringLiteral("Hello"));

    // Closing only the server error box makes the next server error open a new box (a fourth),
    // while a local error still folds into the open local box and the count stays at 4.
    prompts.close_box(0);
    w->show_server_error(QStringLiteral("After"));
    ASSERT_EQ(prompts.boxes.size(), 4u);
    EXPECT_EQ(prompts.boxes[3].title, QStringLiteral("Server error"));
    EXPECT_EQ(prompts.boxes[3].text, QStringLiteral("After"));
    w->show_local_error(QStringLiteral("Still folded"));
    EXPECT_EQ(prompts.boxes.size(), 4u);
}

// The real boxes: one window-modal box, its text replaced as texts come in.
TEST(DesktopBoxes, OneRealBoxPerTitleShowsTheNewestText) {
    // Real message boxes as children of a shown parent, so they can be found with findChildren.
    DesktopPrompts prompts;
    QWidget parent;
    parent.show();
    {
        BoxFold boxes(prompts, &parent);
        for (int i = 0; i < 500; ++i) {
            boxes.show(BoxIcon::warning, QStringLiteral("Server error"),
                       QStringLiteral("E%1").arg(i));
        }
        QList<QMessageBox*> open = parent.findChildren<QMessageBox*>();
        ASSERT_EQ(open.size(), 1);
        // 500 texts: E0 opened the box, and 499 more folded into it.
        EXPECT_EQ(open[0]->text(), BoxFold::folded_text(QStringLiteral("E499"), 499));
        EXPECT_EQ(open[0]->windowModality(), Qt::WindowModal);
        // Accepting the box is not enough for findChildren. Processing events and flushing
        // deferred deletions removes the closed box, so the next count sees only the box for
        // "Next".
        open[0]->accept();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        boxes.show(BoxIcon::warning, QStringLiteral("Server error"), QStringLiteral("Next"));
        open = parent.findChildren<QMessageBox*>();
        ASSERT_EQ(open.size(), 1);
        EXPECT_EQ(open[0]->text(), QStringLiteral("Next"));
    }
    // The fold is gone before its box: closing the box then is harmless.
    for (QMessageBox* box : parent.findChildren<QMessageBox*>()) {
        box->accept();
    }
    QCoreApplication::processEvents();
}

// ---- Performance panel ----------------------------------------------------------

TEST(PerformancePanel, PaintsTheFourChartsWithTheirColoursAndDigits) {
    // The counter lambda reads received by reference, so setting received between ticks is all it
    // takes to feed new traffic; the processor-time callback reports nothing.
    std::uint32_t received = 0;
    const DialogUnits units;
    QWidget window;
    // The window and panel are sized in dialog units, converted with the default font, as the
    // client window lays them out.
    window.resize(units.size(279, 125));
    PerformancePanel panel(
        [&] {
            return TrafficCounters{received, 0};
        },
        units, &window, [](std::vector<ProcessorTimes>&) { return false; });
    panel.setGeometry(units.rect(180, 29, 95, 88));
    window.show();

    // 3000 bytes in one second show as 2 KB/s.
    received = 3000;
    // The first tick sees 3000 bytes. The second sees the same count, and the latest downlink
    // sample is expected to be 0, while the remote chart shows the 100 pushed between the ticks.
    panel.tick();
    panel.push_remote_cpu(100);
    panel.tick();
    EXPECT_EQ(panel.panel().downlink_history.last, 0);
    EXPECT_EQ(panel.panel().remote_cpu_history.last, 100);

    const QImage image = panel.grab().toImage();
    const QPoint origin = panel.pos();
    struct Chart {
        int x;
        int y;
        QColor background;
    };
    // Top-left corners of the four charts in dialog units with their backgrounds: the two on the
    // upper row share one colour, the two on the lower row another.
    const Chart charts[] = {{231, 42, QColor(96, 96, 0)},
                            {186, 42, QColor(96, 96, 0)},
                            {231, 80, QColor(96, 0, 64)},
                            {186, 80, QColor(96, 0, 64)}};
    for (const Chart& c : charts) {
        // units.point converts dialog units to pixels in the window; subtracting the panel's
        // position gives coordinates inside the panel's own grab.
        const QPoint corner = units.point(c.x, c.y) - origin;
        // One number names the chart in failures, for example 231042 for the chart at (231, 42).
        SCOPED_TRACE(c.x * 1000 + c.y);
        // Inside the chart, between grid lines, above the digits: background.
        EXPECT_EQ(image.pixelColor(corner + QPoint(3, 14)), c.background);
        // The frame's corner.
        EXPECT_NE(image.pixelColor(corner), c.background);
    }
    // The remote chart prints 100: digit "1" of the strip has its top pixel at column 2.
    const QPoint remote = units.point(186, 42) - origin;
    // The chart's corner plus the digit area's offset, plus 2 for the column (and row) of the top
    // pixel of the digit "1", which must be drawn in full yellow.
    const QPoint one = remote + QPoint(5 + 2, 36 + 2);
    EXPECT_EQ(image.pixelColor(one), QColor(255, 255, 0));
}

// ---- Video window ---------------------------------------------------------------

class VideoWindowTest : public ::testing::Test {
protected:
    // Quality 50 is none of the list's entries (95 to 5), so it shows as typed text. Waiting for
    // the window to be exposed makes sizes, grabs and focus reflect a window that is really on
    // screen.
    std::unique_ptr<VideoWindow> open() {
        VideoWindowSetup setup;
        setup.title = "Camera @ Office - Vantik 2";
        setup.quality = 50;
        auto window = std::make_unique<VideoWindow>(setup, recorder.sink(), prompts);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 20000));
        return window;
    }

    // Publishes a frame into the fixture's slot and hands the slot to the window; processing
    // events then lets the resize and repaint happen before the caller looks.
    void deliver(VideoWindow& w, int width, int height, QColor colour = Qt::red) {
        slot.publish(solid_frame(width, height, colour));
        w.show_frame(slot);
        QCoreApplication::processEvents();
    }

    Recorder recorder;
    FakePrompts prompts;
    // One slot for the fixture; the frame rate test calls show_frame on it while it is empty.
    FrameSlot slot;
};

TEST_F(VideoWindowTest, OpensWithItsListsAndTheQuality) {
    auto w = open();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Camera @ Office - Vantik 2"));
    EXPECT_EQ(items(w->format_field()),
              (QStringList{"BI_RGB", "YUY2", "UYVY", "NV12", "YV12", "I420", "Y8", "MJPG"}));
    EXPECT_EQ(items(w->bpp_field()), (QStringList{"0", "8", "16", "24", "32"}));
    EXPECT_EQ(items(w->resolution_field()),
              (QStringList{"160x120", "320x240", "640x480", "1024x768"}));
    EXPECT_EQ(items(w->quality_field()), (QStringList{"95", "75", "60", "45", "30", "15", "5"}));
    // All four fields are editable, so values outside their lists can be typed and sent.
    for (QComboBox* field :
         {w->format_field(), w->bpp_field(), w->resolution_field(), w->quality_field()}) {
        EXPECT_TRUE(field->isEditable());
    }
    EXPECT_TRUE(w->format_field()->currentText().isEmpty());
    EXPECT_EQ(w->quality_field()->currentText(), QStringLiteral("50"));
    EXPECT_EQ(w->no_decoder_box()->text(), QStringLiteral("No internal decoder"));
}

TEST_F(VideoWindowTest, FormatFieldsAndStreamStateComeFromTheServer) {
    auto w = open();
    // The server's format, in field order: format, bits per pixel, resolution and the
    // no-internal-decoder flag.
    w->set_format({"MJPG", "24", "320x240", true});
    EXPECT_EQ(w->format_field()->currentText(), QStringLiteral("MJPG"));
    EXPECT_EQ(w->bpp_field()->currentText(), QStringLiteral("24"));
    EXPECT_EQ(w->resolution_field()->currentText(), QStringLiteral("320x240"));
    EXPECT_TRUE(w->no_decoder_box()->isChecked());

    // The click sends the current text of each field, including the quality of 50 given at
    // opening, and leaves Start unchecked until the stream is reported running.
    QTest::mouseClick(w->start_button(), Qt::LeftButton);
    EXPECT_FALSE(w->start_button()->isChecked()) << "a click does not toggle";
    const auto* start = recorder.last<VideoStartCommand>();
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->running);
    EXPECT_EQ(start->format, "MJPG");
    EXPECT_EQ(start->bpp, "24");
    EXPECT_EQ(start->resolution, "320x240");
    EXPECT_EQ(start->quality, "50");
    EXPECT_TRUE(start->no_internal_decoder);

    // While streaming, the format fields and the decoder box are locked and only quality stays
    // editable.
    w->set_stream_running(true);
    EXPECT_TRUE(w->start_button()->isChecked());
    for (QWidget* locked : std::initializer_list<QWidget*>{
             w->format_field(), w->bpp_field(), w->resolution_field(), w->no_decoder_box()}) {
        EXPECT_FALSE(locked->isEnabled());
    }
    EXPECT_TRUE(w->quality_field()->isEnabled()) << "quality changes while streaming";
    QTest::mouseClick(w->start_button(), Qt::LeftButton);
    EXPECT_TRUE(recorder.last_as<VideoStartCommand>().running);
    EXPECT_TRUE(w->start_button()->isChecked());

    w->set_stream_running(false);
    EXPECT_FALSE(w->start_button()->isChecked());
    EXPECT_TRUE(w->format_field()->isEnabled());

    w->show_validation_error(QStringLiteral("Invalid format"));
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::warning);
}

TEST_F(VideoWindowTest, QualityTypingAndChoosingSendCommands) {
    auto w = open();
    // Cleared first, so the typed text is the whole field. Clearing may send an edit of its own,
    // which is why the commands are cleared after it.
    w->quality_field()->lineEdit()->clear();
    recorder.commands.clear();
    // Each keystroke sends the whole text so far: "1" after the first key, "15" after the second.
    QTest::keyClicks(w->quality_field()->lineEdit(), QStringLiteral("15"));
    ASSERT_EQ(recorder.commands.size(), 2u);
    EXPECT_EQ(std::get<QualityEditCommand>(recorder.commands[0]).text, "1");
    EXPECT_EQ(std::get<QualityEditCommand>(recorder.commands[1]).text, "15");

    recorder.commands.clear();
    // Emits activated as if entry 1 ("75") were picked; a pick sends a selection index, not the
    // text.
    w->quality_field()->activated(1);
    ASSERT_EQ(recorder.commands.size(), 1u);
    EXPECT_EQ(std::get<QualitySelectCommand>(recorder.commands[0]).selection, 1);
}

// A prefix of a list entry typed into a field stays as typed, whatever key follows: no
// inline completion, and no "SetQ" from the list unless an entry was chosen.
TEST_F(VideoWindowTest, TypedPrefixesOfListEntriesStayAsTyped) {
    // What follows the typing: Tab, Return, or nothing before the Start click.
    enum class Then { tab, enter, start };
    struct Case {
        // A pointer to the window's getter, so one table covers all four fields.
        QComboBox* (VideoWindow::*field)() const;
        const char* typed;
        Then then;
    };
    const Case cases[] = {
        {&VideoWindow::quality_field, "7", Then::tab},
        {&VideoWindow::quality_field, "7", Then::enter},
        {&VideoWindow::quality_field, "7", Then::start},
        {&VideoWindow::quality_field, "1", Then::enter},
        {&VideoWindow::resolution_field, "640x48", Then::tab},
        {&VideoWindow::resolution_field, "640x48", Then::enter},
        {&VideoWindow::resolution_field, "640x48", Then::start},
        {&VideoWindow::bpp_field, "1", Then::tab},
        {&VideoWindow::bpp_field, "1", Then::enter},
        {&VideoWindow::bpp_field, "1", Then::start},
        {&VideoWindow::format_field, "MJ", Then::enter},
        {&VideoWindow::format_field, "mjpg", Then::enter},  // not the entry "MJPG"
    };
    for (const Case& c : cases) {
        // A fresh window for each case, so nothing typed or chosen in one case carries over.
        auto w = open();
        QComboBox* field = (w.get()->*c.field)();
        // Names the field by its first entry, for example "7 in 95's field".
        SCOPED_TRACE(std::string(c.typed) + " in " + field->itemText(0).toStdString() + "'s field");
        // Activating the window and focusing the field makes the keys reach its line edit as a
        // user's would.
        w->activateWindow();
        field->setFocus();
        field->lineEdit()->clear();
        recorder.commands.clear();
        QTest::keyClicks(field->lineEdit(), QString::fromLatin1(c.typed));
        if (c.then == Then::tab) {
            QTest::keyClick(field->lineEdit(), Qt::Key_Tab);
        } else if (c.then == Then::enter) {
            QTest::keyClick(field->lineEdit(), Qt::Key_Return);
        }
        EXPECT_EQ(field->currentText(), QString::fromLatin1(c.typed));
        EXPECT_EQ(field->currentIndex(), -1) << "no list entry taken";
        QTest::mouseClick(w->start_button(), Qt::LeftButton);
        const auto* start = recorder.last<VideoStartCommand>();
        ASSERT_NE(start, nullptr);
        // Picks the part of the Start command that belongs to the field under test.
        const std::string sent = field == w->quality_field()      ? start->quality
                                 : field == w->resolution_field() ? start->resolution
                                 : field == w->bpp_field()        ? start->bpp
                                                                  : start->format;
        EXPECT_EQ(sent, c.typed);
        // No command may be a list choice. For the quality field, the last edit must carry exactly
        // the typed text.
        std::string last_edit;
        for (const ConnectionCommand& command : recorder.commands) {
            EXPECT_FALSE(std::holds_alternative<QualitySelectCommand>(command));
            if (const auto* edit = std::get_if<QualityEditCommand>(&command)) {
                last_edit = edit->text;
            }
        }
        if (field == w->quality_field()) {
            EXPECT_EQ(last_edit, c.typed);
        }
    }

    // A whole entry typed and confirmed with Return is that entry, and an entry taken from
    // the list with the keyboard is a choice.
    {
        // "75" typed and confirmed is entry 1. Any choice sent must then be index 1; the loop does
        // not require that one is sent.
        auto typed = open();
        typed->quality_field()->setFocus();
        typed->quality_field()->lineEdit()->clear();
        recorder.commands.clear();
        QTest::keyClicks(typed->quality_field()->lineEdit(), QStringLiteral("75"));
        QTest::keyClick(typed->quality_field()->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(typed->quality_field()->currentText(), QStringLiteral("75"));
        for (const ConnectionCommand& command : recorder.commands) {
            if (const auto* chosen = std::get_if<QualitySelectCommand>(&command)) {
                EXPECT_EQ(chosen->selection, 1);
            }
        }
    }
    auto w = open();
    w->quality_field()->setFocus();
    recorder.commands.clear();
    // Down on the field with no entry taken moves to entry 0 ("95") and sends exactly one choice
    // for it.
    QTest::keyClick(w->quality_field(), Qt::Key_Down);
    ASSERT_EQ(recorder.commands.size(), 1u);
    EXPECT_EQ(std::get<QualitySelectCommand>(recorder.commands[0]).selection, 0);
    EXPECT_EQ(w->quality_field()->currentText(), QStringLiteral("95"));
}

TEST_F(VideoWindowTest, CloseBoxOnlyAsksTheServer) {
    auto w = open();
    // The close box only sends a close command; the window stays until dismiss() is called.
    w->close();
    EXPECT_TRUE(w->isVisible());
    ASSERT_NE(recorder.last<VideoWindowCloseCommand>(), nullptr);
    w->dismiss();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(VideoWindowTest, FrameRateReadout) {
    auto w = open();
    // Expected readouts for a frame count, with one decimal and a comma: 45 frames read "10,0 FPS"
    // and 2 frames "0,4 FPS".
    const std::pair<int, const char*> cases[] = {{45, "10,0 FPS"}, {2, "0,4 FPS"}};
    for (const auto& [frames, text] : cases) {
        // A fresh window per case, so frame counts from earlier cases do not add up.
        auto fresh = open();
        for (int i = 0; i < frames; ++i) {
            fresh->show_frame(slot);  // counted even when the slot is already empty
        }
        fresh->update_frame_rate();
        EXPECT_EQ(fresh->frame_rate_label()->text(), QString::fromLatin1(text));
    }
}

TEST_F(VideoWindowTest, FirstPictureOfANewSizeSizesTheWindowOneToOne) {
    auto w = open();
    // The size the window opened with, which is also its smallest size.
    const QSize initial = w->initial_size();
    EXPECT_EQ(w->size(), initial);

    const VideoWindowMetrics& m = w->metrics();
    deliver(*w, 320, 240, Qt::red);
    // Margins plus 320x240 one to one. expandedTo takes the larger value in each direction: with
    // an initial 400x200 and a grown 340x300 the window becomes 400x300.
    const QSize grown(m.margin_left + m.margin_right + 320, m.margin_top + m.margin_bottom + 240);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->size() == grown.expandedTo(initial); }, 20000));
    // A picture narrower than the smallest window is centred in it.
    const int room = std::max(0, initial.width() - grown.width());
    ASSERT_GT(room, 0) << "the window starts wider than 320 pixels and margins";
    const VideoView view = w->view();
    EXPECT_EQ(view, (VideoView{m.margin_left + room / 2, m.margin_top, 320, 240}));
    // The gaps on the left and right of the picture may differ by 1 when the spare width is odd.
    EXPECT_LE(std::abs((view.x - m.margin_left) - (w->width() - m.margin_right - view.x - 320)), 1);

    // The picture is painted in its view, and nothing of it outside.
    const QImage shot = w->grab().toImage();
    // Points near the centre and the inner corners must be red; points just outside the left and
    // right edges must not be.
    EXPECT_EQ(shot.pixelColor(view.x + 160, view.y + 120), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(view.x + 1, view.y + 1), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(view.x + 318, view.y + 238), QColor(Qt::red));
    EXPECT_NE(shot.pixelColor(view.x - 2, view.y + 120), QColor(Qt::red));
    EXPECT_NE(shot.pixelColor(view.x + 321, view.y + 120), QColor(Qt::red));

    // A tiny picture lays the window out again, never below its first size.
    deliver(*w, 8, 8, Qt::blue);
    // An 8x8 picture makes the window shrink back, but only to its first size.
    const QSize tiny(m.margin_left + m.margin_right + 8, m.margin_top + m.margin_bottom + 8);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->size() == tiny.expandedTo(initial); }, 20000));
    EXPECT_LT(w->height(), grown.expandedTo(initial).height());
    // At the margin corner, 4 pixels in, no blue, because a picture smaller than 16 pixels is not
    // drawn.
    EXPECT_NE(w->grab().toImage().pixelColor(m.margin_left + 4, m.margin_top + 4), QColor(Qt::blue))
        << "a picture below 16 pixels is not drawn";
}

TEST_F(VideoWindowTest, UserResizingKeepsProportionsCentresAndNeverShrinksBelowStart) {
    auto w = open();
    deliver(*w, 320, 240, Qt::green);
    const VideoWindowMetrics& m = w->metrics();
    const int across = m.margin_left + m.margin_right;
    const int down = m.margin_top + m.margin_bottom;

    // Wider than the picture's proportions: full height, centred horizontally.
    const int extra = 200;
    // Wider than 4:3 at full height: the picture keeps 320x240 and moves right by half the extra,
    // 100 pixels.
    w->resize(across + 320 + extra, down + 240);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->view(), (VideoView{m.margin_left + extra / 2, m.margin_top, 320, 240}));

    // Twice the size: scaled up, proportions kept.
    w->resize(across + 640, down + 480);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->view(), (VideoView{m.margin_left, m.margin_top, 640, 480}));
    const QImage shot = w->grab().toImage();
    EXPECT_EQ(shot.pixelColor(m.margin_left + 600, m.margin_top + 400), QColor(Qt::green));

    // The minimum size is the first size, so resizing to 10x10 ends at that size.
    EXPECT_EQ(w->minimumSize(), w->initial_size());
    w->resize(10, 10);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->size(), w->initial_size());
}

// A picture larger than the screen: the window fits the screen's available area and the
// picture is scaled down into it with its proportions; a picture that fits is one to one.
TEST_F(VideoWindowTest, APictureLargerThanTheScreenIsScaledDownToFit) {
    auto w = open();
    const QRect available = w->screen()->availableGeometry();
    // Twice the screen's available width across and 3/2 of it down, which is 4:3; for an available
    // width of 1920 that is 3840x2880.
    const QSize big(available.width() * 2, available.width() * 3 / 2);  // 4:3
    deliver(*w, big.width(), big.height(), Qt::magenta);
    // Waits until the window has been resized to the picture (no longer its first size) and is
    // within the screen's width.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->size().width() <= available.width() && w->size() != w->initial_size(); },
        20000));
    EXPECT_LE(w->frameGeometry().width(), available.width());
    EXPECT_LE(w->frameGeometry().height(), available.height());
    EXPECT_TRUE(available.contains(w->frameGeometry())) << "the close box stays on the screen";
    const VideoView view = w->view();
    EXPECT_LT(view.width, big.width());
    // The scaled view keeps the picture's proportions within 0.02 of 4:3.
    EXPECT_NEAR(static_cast<double>(view.width) / view.height, 4.0 / 3.0, 0.02);
    const QImage shot = w->grab().toImage();
    EXPECT_EQ(shot.pixelColor(view.x + view.width / 2, view.y + view.height / 2),
              QColor(Qt::magenta));
    EXPECT_EQ(shot.pixelColor(view.x + view.width - 2, view.y + view.height - 2),
              QColor(Qt::magenta));

    // Back to a small picture: one to one again.
    deliver(*w, 320, 240, Qt::green);
    const VideoWindowMetrics& m = w->metrics();
    // A picture that fits again gives the one-to-one size, with margins and never below the first
    // size.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return w->size() ==
                   QSize(m.margin_left + m.margin_right + 320, m.margin_top + m.margin_bottom + 240)
                       .expandedTo(w->initial_size());
        },
        20000));
    EXPECT_EQ(w->view().width, 320);
    EXPECT_EQ(w->view().height, 240);
}

// ---- Placement ------------------------------------------------------------------

TEST(Cascade, ConnectionWindowsStepOnAndRestartWhereTheyWouldNotFit) {
    // Resets the shared cascade so the first position is known. Positions step by 40 across and 30
    // down: (440, 330), then (480, 360).
    reset_cascade();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget small;
    small.resize(100, 80);
    EXPECT_EQ(place_window(&small), QPoint(440, 330));
    EXPECT_EQ(small.frameGeometry().topLeft(), QPoint(440, 330));
    EXPECT_EQ(place_window(&small), QPoint(480, 360));
    // A window that would cross the screen's right edge restarts the cascade.
    QWidget wide;
    wide.resize(screen.width() - 500, 80);
    // The next step would be (520, 390), and 520 plus a width of screen width minus 500 ends 20
    // pixels past the right edge, so the cascade restarts at (40, 30); the next window steps on
    // from there to (80, 60).
    EXPECT_EQ(place_window(&wide), QPoint(40, 30));
    EXPECT_EQ(place_window(&small), QPoint(80, 60));
    // Reset again, so later tests start from the cascade's first position.
    reset_cascade();
}

// ---- The windows of a connection, fed by the view from another thread ---------------

class ConnectionWindowsTest : public ::testing::Test {
protected:
    // The windows are made with new and given the shown owner. The QPointer guard follows whether
    // they have deleted themselves, and the view passes engine calls to them.
    void SetUp() override {
        reset_cascade();
        owner.show();
        windows = new ConnectionWindows(std::make_shared<Contact>(), prompts, &owner);
        guard = windows;
        view = std::make_shared<GuiConnectionView>(windows);
    }
    // Deletes the windows only while the guard still points at them; a test that ended the
    // connection has already seen them removed.
    void TearDown() override {
        if (guard) {
            delete guard.data();
        }
    }

    // Calls the view from a thread of its own, as the connection thread does, and lets the
    // GUI thread handle what it posted.
    void from_engine(const std::function<void(ConnectionView&)>& call) {
        // The engine thread is joined before events are processed, so everything it posted is
        // queued when the GUI thread handles it.
        std::thread engine([&] { call(*view); });
        engine.join();
        QCoreApplication::processEvents();
    }

    QWidget owner;
    FakePrompts prompts;
    ConnectionWindows* windows = nullptr;
    QPointer<ConnectionWindows> guard;
    std::shared_ptr<GuiConnectionView> view;
};

TEST_F(ConnectionWindowsTest, ClientWindowOpensAtTheCascadeWithItsTitle) {
    ClientWindowSetup setup;
    setup.title = "Office - Vantik 2";
    // The window is opened by the engine's call, not by the test, and must become visible with the
    // setup's title.
    from_engine([&](ConnectionView& v) { v.on_client_window_open(setup); });
    ClientWindow* client = windows->client_window();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->isVisible());
    EXPECT_EQ(client->windowTitle(), QStringLiteral("Office - Vantik 2"));

    from_engine([&](ConnectionView& v) {
        // Several calls in one engine turn: each must reach the client window once the GUI thread
        // handles the posted work.
        v.on_video_devices(kDevices, 1);
        v.on_audio_rx_devices({"Default", "Mic"}, 0);
        v.on_audio_tx_stream(true);
        v.on_remote_cpu(42);
    });
    EXPECT_EQ(client->video_devices()->currentIndex(), 1);
    EXPECT_EQ(client->audio_rx_devices()->count(), 2);
    EXPECT_TRUE(client->audio_tx_start()->isChecked());
    EXPECT_EQ(client->panel()->panel().remote_cpu_history.last, 42);

    from_engine([](ConnectionView& v) { v.on_server_message("Welcome"); });
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Server message"));
    EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Welcome"));
}

TEST_F(ConnectionWindowsTest, ConnectionLostClosesTheWindowsOnlyAfterTheBox) {
    from_engine([](ConnectionView& v) {
        v.on_client_window_open({});
        v.on_video_window_open({"Camera @ Office - Vantik 2", 50});
    });
    QPointer<ClientWindow> client = windows->client_window();
    QPointer<VideoWindow> video = windows->video_window();
    ASSERT_TRUE(client && video);

    // The box is shown first, and the windows stay open (the client window still visible) while it
    // is open.
    from_engine([](ConnectionView& v) { v.on_connection_lost(); });
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Connection lost"));
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Warning"));
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::information);
    EXPECT_TRUE(client.data() != nullptr && client.data()->isVisible());

    prompts.close_box(0);
    // Closing the box removes both windows; the QPointers become null once the objects are
    // deleted.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !client && !video; }, 20000));
}

TEST_F(ConnectionWindowsTest, VideoWindowFollowsTheServer) {
    from_engine([](ConnectionView& v) { v.on_client_window_open({}); });
    from_engine([](ConnectionView& v) {
        v.on_video_window_open({"Camera @ Office - Vantik 2", 75});
        // A second open while a video window exists changes nothing: title and quality stay those
        // of the first.
        v.on_video_window_open({"Other @ Office - Vantik 2", 5});  // ignored
        // A running stream with this format locks the resolution field, as in the direct window
        // test.
        v.on_video_format({"BI_JPEG", "24", "320x240", false});
        v.on_video_stream(true);
    });
    QPointer<VideoWindow> video = windows->video_window();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->windowTitle(), QStringLiteral("Camera @ Office - Vantik 2"));
    EXPECT_EQ(video->quality_field()->currentText(), QStringLiteral("75"));
    EXPECT_EQ(video->format_field()->currentText(), QStringLiteral("BI_JPEG"));
    EXPECT_TRUE(video->start_button()->isChecked());
    EXPECT_FALSE(video->resolution_field()->isEnabled());

    // The frame slot is shared with the engine thread; the window takes the 64x48 picture from it.
    auto frames = std::make_shared<FrameSlot>();
    frames->publish(solid_frame(64, 48, Qt::yellow));
    from_engine([&](ConnectionView& v) { v.on_video_frame(frames); });
    EXPECT_EQ(video->picture_size(), QSize(64, 48));

    from_engine([](ConnectionView& v) { v.on_validation_error("Invalid resolution"); });
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Invalid resolution"));

    // Closing the video window on the server's word removes only that window; the client window
    // stays.
    from_engine([](ConnectionView& v) { v.on_video_window_closed(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return !video; }, 20000));
    EXPECT_NE(windows->client_window(), nullptr);
}

TEST_F(ConnectionWindowsTest, ClosingTheClientWindowTakesTheVideoWindowAlong) {
    from_engine([](ConnectionView& v) {
        v.on_client_window_open({});
        v.on_video_window_open({"Camera @ Office - Vantik 2", 50});
    });
    QPointer<VideoWindow> video = windows->video_window();
    // Closing the client window directly, with no engine call, also removes the video window.
    windows->client_window()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !video && !windows->client_window(); }, 20000));
}

TEST_F(ConnectionWindowsTest, EndingRemovesWhatIsLeft) {
    // ended must fire once, and the guard becomes null because the windows delete themselves, so
    // TearDown deletes nothing.
    QSignalSpy ended(windows, &ConnectionWindows::ended);
    from_engine([](ConnectionView& v) {
        v.on_client_window_open({});
        v.on_ended();
    });
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !guard; }, 20000));
}

TEST_F(ConnectionWindowsTest, ConnectErrorsAreShownOverTheOwner) {
    // A connect error comes before any window exists, so its box goes over the owner.
    from_engine([](ConnectionView& v) { v.on_connect_error("Can't connect to cam", "Error"); });
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].parent, &owner);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::warning);
    EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Can't connect to cam"));
}

// Visible password dialogs among the application's top-level widgets; dialogs with a parent are
// windows and are listed too.
std::vector<PasswordDialog*> open_password_dialogs() {
    std::vector<PasswordDialog*> dialogs;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<PasswordDialog*>(w); d != nullptr && d->isVisible()) {
            dialogs.push_back(d);
        }
    }
    return dialogs;
}

// The real engine against a scripted server: the stored password is refused, the dialog
// names the contact and says so; the next one is refused too and the server hangs up, as
// it does after the third try: one box titled "Error" says that the login ended.
TEST(DesktopConnector, RetryHintAndALoginThatEndsWithoutAccess) {
    testing::ScriptedPeer peer;
    FakePrompts prompts;
    MemoryAudioBackend audio;
    QWidget owner;
    owner.show();
    DesktopConnector connector(prompts, audio, &owner);
    auto contact = std::make_shared<Contact>();
    contact->update([&](ContactFields& f) {
        f.name = "Office";
        f.host = "127.0.0.1";
        f.port = peer.port();
        f.password = "stale";
        f.save_password = 1;
    });
    connector.connect_to(contact);
    ASSERT_TRUE(peer.accept());
    // The client sends the stored "stale", the peer's password is "secret", so the login is
    // denied. The client asks again, and the challenge that follows makes it open the dialog.
    ASSERT_FALSE(peer.login_with_password("secret"));  // the stored "stale": "Deny"
    ASSERT_TRUE(peer.expect(kClassAuth, kKindAuRq));
    ASSERT_TRUE(peer.send(kClassAuth, kKindChal, build_challenge(Challenge{})));

    ASSERT_TRUE(QTest::qWaitFor([] { return open_password_dialogs().size() == 1; }, 20000));
    PasswordDialog* dialog = open_password_dialogs().front();
    EXPECT_EQ(dialog->contact_label()->text(), QStringLiteral("Office (127.0.0.1)"));
    ASSERT_NE(dialog->refused_label(), nullptr);
    // A refused stored password gives the dialog its refused line, with the stored password filled
    // in.
    EXPECT_EQ(dialog->refused_label()->text(), PasswordDialog::refused_text());
    EXPECT_EQ(dialog->password_field()->text(), QStringLiteral("stale"));
    dialog->password_field()->setText(QStringLiteral("wrong"));
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);

    // The typed "wrong" is denied too. The client asks once more, and the server closes the link
    // instead of challenging, which the client reports as a login that ended.
    ASSERT_TRUE(peer.expect(kClassAuth, kKindResp));
    ASSERT_TRUE(peer.send(kClassAuth, kKindDeny));
    ASSERT_TRUE(peer.expect(kClassAuth, kKindAuRq));
    peer.close();
    // The box is posted from the connection thread; processing events after the count reaches zero
    // shows it before the check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return connector.active_count() == 0; }, 30000));
    QCoreApplication::processEvents();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Connection ended during login"));
    EXPECT_EQ(prompts.boxes[0].parent, &owner);
    EXPECT_TRUE(open_password_dialogs().empty());
}

// The real engine on loopback: a port where nobody listens.
TEST(DesktopConnector, CountsAConnectionFromItsStartToItsEndAndReportsFailures) {
    // A loopback port just freed by closing the probe, so the connection attempt finds no
    // listener.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();

    FakePrompts prompts;
    MemoryAudioBackend audio;
    QWidget owner;
    DesktopConnector connector(prompts, audio, &owner);
    auto contact = std::make_shared<Contact>();
    contact->update([port](ContactFields& f) {
        f.host = "127.0.0.1";
        f.port = port;
    });
    connector.connect_to(contact);
    // The count rises inside connect_to, before the connection thread has done anything.
    EXPECT_EQ(connector.active_count(), 1) << "counted before its thread runs";
    ASSERT_TRUE(QTest::qWaitFor([&] { return connector.active_count() == 0; }, 30000));
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].text, QStringLiteral("Can't connect to 127.0.0.1"));
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(prompts.boxes[0].parent, &owner);
}

// Answers the hello and then sends only keep-alives, never a challenge, until the client
// closes the link; true when it did. `answered` is set once the hello is answered.
bool keepalives_until_closed(testing::ScriptedPeer& peer, std::atomic<bool>& answered) {
    // Answers the client's hello and waits for its login request. It then sends up to 600
    // keep-alives, waiting 100 ms for a close after each, about 60 seconds at most, and returns
    // true at the first failed send or close.
    if (!peer.accept() || !peer.expect(kClassConn, kKindPrev) ||
        !peer.send(kClassConn, kKindMedv) || !peer.expect(kClassAuth, kKindAuRq)) {
        return false;
    }
    answered = true;
    for (int i = 0; i < 600; ++i) {
        if (!peer.send(kClassAux, kKindKpAl) ||
            peer.expect_closed(std::chrono::milliseconds(100))) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<Contact> contact_for(const testing::ScriptedPeer& peer) {
    auto contact = std::make_shared<Contact>();
    contact->update([&](ContactFields& f) {
        f.name = "Stuck";
        f.host = "127.0.0.1";
        f.port = peer.port();
        // Video device 3 marks the contact, so a later check shows that ending a login left its
        // selections as they were.
        f.video_device = 3;
    });
    return contact;
}

// A server that never challenges: the login deadline ends the login with one box; a
// cancel ends it with none. The contact keeps its selections either way.
TEST(DesktopConnector, ALoginThatNeverCompletesEndsAtTheDeadlineOrWhenCancelled) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "deadline");
        testing::ScriptedPeer peer;
        FakePrompts prompts;
        MemoryAudioBackend audio;
        QWidget owner;
        ConnectionOptions options;
        // One second when waiting for the deadline; 60 seconds when cancelling, so within the
        // 30-second wait only the cancel can end the login.
        options.login_timeout_ms = cancel ? 60000 : 1000;
        DesktopConnector connector(prompts, audio, &owner, options);
        const auto contact = contact_for(peer);
        connector.connect_to(contact);
        bool closed = false;
        std::atomic<bool> answered{false};
        // The server runs on its own thread, since the GUI thread must keep handling events while
        // it waits.
        std::thread server([&] { closed = keepalives_until_closed(peer, answered); });
        if (cancel) {
            // Waits until the hello is answered, so the cancel hits a login that is in progress.
            EXPECT_TRUE(QTest::qWaitFor([&] { return answered.load(); }, 20000));
            connector.cancel_logins(contact.get());
            EXPECT_EQ(connector.cancelled_count(), 1);
        }
        const bool ended = QTest::qWaitFor([&] { return connector.active_count() == 0; }, 30000);
        server.join();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(closed);
        QCoreApplication::processEvents();
        if (cancel) {
            EXPECT_TRUE(prompts.boxes.empty());
        } else {
            ASSERT_EQ(prompts.boxes.size(), 1u);
            EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
            // The box names the deadline in whole seconds: 1000 ms shows as 1.
            EXPECT_EQ(prompts.boxes[0].text,
                      QStringLiteral("Login timed out: no login within 1 seconds"));
        }
        EXPECT_EQ(contact->get().video_device, 3);
    }
}

// The connection thread waits for the password dialog's answer: a cancel closes the dialog
// and ends the login without a box, the contact untouched.
TEST(DesktopConnector, ACancelClosesTheOpenPasswordDialogAndEndsTheLoginQuietly) {
    testing::ScriptedPeer peer;
    FakePrompts prompts;
    MemoryAudioBackend audio;
    QWidget owner;
    owner.show();
    DesktopConnector connector(prompts, audio, &owner);
    const auto contact = contact_for(peer);
    connector.connect_to(contact);
    bool closed = false;
    // The challenge makes the client ask for a password; the server then waits up to 30 seconds
    // for the client to close the link.
    std::thread server([&] {
        closed = peer.accept() && peer.expect(kClassConn, kKindPrev) &&
                 peer.send(kClassConn, kKindMedv) && peer.expect(kClassAuth, kKindAuRq) &&
                 peer.send(kClassAuth, kKindChal, build_challenge(Challenge{})) &&
                 peer.expect_closed(std::chrono::seconds(30));
    });
    EXPECT_TRUE(QTest::qWaitFor([] { return open_password_dialogs().size() == 1; }, 20000));
    // With nullptr, here the one login waiting in its dialog is cancelled; the count confirms it.
    connector.cancel_logins(nullptr);
    EXPECT_EQ(connector.cancelled_count(), 1);
    const bool ended = QTest::qWaitFor([&] { return connector.active_count() == 0; }, 30000);
    server.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(closed);
    QCoreApplication::processEvents();
    EXPECT_TRUE(open_password_dialogs().empty());
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_EQ(contact->get().video_device, 3);
}

// The time in the password dialog is not the server's: a dialog left open past the
// deadline still logs in once answered.
TEST(DesktopConnector, TheDeadlineWaitsWhileThePasswordDialogIsOpen) {
    testing::ScriptedPeer peer;
    FakePrompts prompts;
    MemoryAudioBackend audio;
    QWidget owner;
    owner.show();
    ConnectionOptions options;
    // A 2-second deadline, which the 2.5-second wait in the dialog passes.
    options.login_timeout_ms = 2000;
    DesktopConnector connector(prompts, audio, &owner, options);
    const auto contact = contact_for(peer);
    connector.connect_to(contact);
    std::atomic<bool> logged_in{false};
    std::thread server([&] {
        logged_in = peer.accept() && peer.login_with_password("secret");
        peer.expect_closed(std::chrono::seconds(30));
    });
    const auto shown_client = [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* c = qobject_cast<ClientWindow*>(w); c != nullptr && c->isVisible()) {
                return c;
            }
        }
        return static_cast<ClientWindow*>(nullptr);
    };
    // Run as a lambda so that a failing ASSERT leaves only the lambda, and the cleanup below
    // (cancel, close, join) still runs.
    [&] {
        ASSERT_TRUE(QTest::qWaitFor([] { return open_password_dialogs().size() == 1; }, 20000));
        // 2.5 seconds in the open dialog, past the 2-second deadline, and no box may appear.
        QTest::qWait(2500);  // past the deadline, in the dialog
        ASSERT_EQ(open_password_dialogs().size(), 1u);
        EXPECT_TRUE(prompts.boxes.empty());
        PasswordDialog* dialog = open_password_dialogs().front();
        dialog->password_field()->setText(QStringLiteral("secret"));
        QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown_client() != nullptr; }, 20000));
        EXPECT_TRUE(logged_in);
        // The login has completed, so there is nothing to cancel and the count stays 0.
        connector.cancel_logins(nullptr);  // logged in: nothing to cancel
        EXPECT_EQ(connector.cancelled_count(), 0);
    }();
    // Closing the client window ends the connection (and a failed step's login).
    connector.cancel_logins(nullptr);
    if (ClientWindow* client = shown_client()) {
        client->close();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return connector.active_count() == 0; }, 30000));
    server.join();
    EXPECT_TRUE(prompts.boxes.empty());
}

TEST_F(ConnectionWindowsTest, PasswordDialogsBlockOnlyTheirConnectionThreads) {
    // One password request: the text and save flag the dialog starts with and gets back, and
    // whether and how it was answered.
    struct Ask {
        std::string text;
        bool save = false;
        bool answered = false;
        bool ok = false;
    };
    Ask first{"stored", true};
    Ask second{"", false};
    std::atomic<int> done{0};
    // Each request runs on a thread of its own, as a connection thread would, and blocks in
    // ask_password until its dialog is answered.
    const auto ask = [&](Ask& a) {
        return std::thread([&] {
            a.ok = view->ask_password(a.text, a.save);
            a.answered = true;
            ++done;
        });
    };
    std::thread one = ask(first);
    std::thread two = ask(second);
    ASSERT_TRUE(QTest::qWaitFor([] { return open_password_dialogs().size() == 2; }, 10000));
    // Both dialogs are open at once and neither thread has returned, so one dialog does not hold
    // up the other.
    EXPECT_EQ(done.load(), 0);

    for (PasswordDialog* dialog : open_password_dialogs()) {
        EXPECT_EQ(dialog->parentWidget(), &owner);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        if (dialog->password_field()->text() == QStringLiteral("stored")) {
            dialog->password_field()->setText(QStringLiteral("typed"));
            // The save box starts checked for the first request, so clicking it turns saving off;
            // that is why first.save ends false.
            QTest::mouseClick(dialog->save_box(), Qt::LeftButton);
            QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
        } else {
            // Escape cancels the second dialog, which returns false and leaves its text empty.
            QTest::keyClick(dialog->password_field(), Qt::Key_Escape);
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load() == 2; }, 10000));
    one.join();
    two.join();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.text, "typed");
    EXPECT_FALSE(first.save);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.text, "") << "a cancelled dialog leaves the request as it was";
}

}  // namespace
}  // namespace vantik
