// The video window's context menu: saving the picture shown and recording the stream, with
// pictures handed to the window as the connection would hand them.
#include "gui/recording_menu.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "core/codecs/jpeg_encode.h"
#include "gui/connection_windows.h"
#include "gui/context_menu.h"
#include "gui/fake_prompts.h"
#include "recording/media_probe.h"

namespace vantik {
namespace {

using test::FakePrompts;

// Upper bound in milliseconds for waiting on the window to be exposed and on message boxes that
// appear only after a recording's file is written.
constexpr int kWaitMs = 20000;

// A picture of one colour with a darker square, and its JPEG bytes as a camera sends them.
std::unique_ptr<VideoFrame> camera_frame(int width, int height, int shade) {
    // Builds one frame as the connection would hand it over: the camera's JPEG bytes together with
    // the same picture already as rgb24, so no decoding happens in these tests. With shade 200
    // every pixel is (200, 90, 55), except the top-left quarter square, which is (20, 90, 55).
    auto frame = std::make_unique<VideoFrame>();
    frame->width = width;
    frame->height = height;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool square = x < width / 4 && y < height / 4;
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(square ? 20 : shade);
            p[1] = 90;
            p[2] = static_cast<std::uint8_t>(255 - shade);
        }
    }
    frame->jpeg = encode_jpeg_rgb(rgb.data(), width, height, 80);
    // The copy below fills the reshaped picture as one run of width*height*3 bytes in the order
    // the loop wrote them.
    EXPECT_TRUE(frame->picture.reshape(width, height, PixelLayout::rgb24));
    std::copy(rgb.begin(), rgb.end(), frame->picture.pixels.get());
    return frame;
}

// Fixture: a video window with a RecordingMenu attached and one picture already shown, so that the
// picture area and the menu's "Save picture..." have something to act on in every test.
class RecordingMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        VideoWindowSetup setup;
        setup.title = "Camera @ Yard - Vantik 2";
        // The window is held both raw and through a QPointer. A test may delete it itself, and
        // TearDown must not delete it a second time.
        window = new VideoWindow(
            setup, [](ConnectionCommand) {}, prompts);
        guard = window;
        // The contact name "Yard/North" is the one the saved-file names are built from; the
        // picture test expects it as "Yard_North".
        menu = new RecordingMenu(window, QStringLiteral("Yard/North"), nullptr, prompts);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWaitMs));
        // Delivers a shade-0 frame, so `slot_jpeg` already holds bytes before a test delivers
        // anything of its own.
        deliver(0);
    }
    void TearDown() override {
        // `guard.data()` is null once the window has been deleted, and deleting null does nothing.
        delete guard.data();
        finish_recordings();
        QCoreApplication::processEvents();  // the boxes go to these prompts, not the next
    }

    // Publishes an already-decoded frame and notifies the window, as the connection thread would.
    // The JPEG bytes are copied first because the frame itself moves into the slot.
    void deliver(int shade, int width = 320, int height = 240) {
        auto frame = camera_frame(width, height, shade);
        slot_jpeg = frame->jpeg;
        slot.publish(std::move(frame));
        window->show_frame(slot);
        QCoreApplication::processEvents();
    }

    // `count` pictures about 30 a second.
    void stream(int count) {
        for (int i = 0; i < count; ++i) {
            // The shade steps by 8 and wraps at 256 (0, 8, …, 248, 0), so consecutive pictures
            // differ. The 33 ms wait gives roughly 30 pictures a second.
            deliver(i * 8 % 256);
            QTest::qWait(33);
        }
    }

    // Absolute path of a name inside the test's temporary folder. Nothing there exists until a
    // test makes it.
    QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    FakePrompts prompts;
    FrameSlot slot;
    std::vector<std::uint8_t> slot_jpeg;  // of the frame delivered last
    VideoWindow* window = nullptr;
    QPointer<VideoWindow> guard;  // null once a test deleted the window
    RecordingMenu* menu = nullptr;
};

TEST_F(RecordingMenuTest, MenuOpensOnThePictureOnlyAndOffersStopWhileRecording) {
    // Point (2, 2) lies outside the picture, so no menu opens there.
    EXPECT_EQ(test::right_click(*window, QPoint(2, 2)), nullptr);
    EXPECT_EQ(test::menu_entries(test::right_click(*window, test::picture_centre(*window))),
              QStringList({"Save picture...", "Record..."}));
    // Closes the menus left open by the right clicks, so that later clicks and choices start with
    // no menu showing.
    for (QMenu* open : window->findChildren<QMenu*>()) {
        open->close();
    }

    const QString title = window->windowTitle();
    // Each file dialog takes the next queued answer. The "Record..." choice below uses this one.
    prompts.file_answers.push_back(file("clip.mkv"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    // While recording, the title gains the U+25CF mark and "REC" in front of the old title.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("\u25CF REC ") + title);
    EXPECT_EQ(test::menu_entries(test::right_click(*window, test::picture_centre(*window))),
              QStringList({"Save picture...", "Stop recording"}));
    for (QMenu* open : window->findChildren<QMenu*>()) {
        open->close();
    }
    // Nothing of the window's own controls changed.
    EXPECT_TRUE(window->start_button()->isEnabled());
}

TEST_F(RecordingMenuTest, SavedJpegIsTheReceivedBytesAndPngTheDecodedPicture) {
    // Kept before saving. The saved .jpg must equal these received bytes exactly, not a new
    // encoding.
    const std::vector<std::uint8_t> received = slot_jpeg;
    prompts.file_answers.push_back(file("shot.jpg"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Save picture...")));
    ASSERT_EQ(prompts.file_dialogs.size(), 1u);
    // Named after the contact and the time, in the user's Pictures folder.
    const QString start = prompts.file_dialogs[0].start;
    // The first dialog suggests a file in the user's Pictures folder, named after the contact,
    // with '/' made '_', plus a date and time.
    EXPECT_EQ(QFileInfo(start).absolutePath(),
              QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^Yard_North \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\.jpg$"))
                    .match(QFileInfo(start).fileName())
                    .hasMatch())
        << start.toStdString();
    QFile saved(file("shot.jpg"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), received);

    // The next one starts in the folder chosen last, and .png holds the decoded picture.
    deliver(200);
    prompts.file_answers.push_back(file("shot.png"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Save picture...")));
    EXPECT_EQ(QFileInfo(prompts.file_dialogs[1].start).absolutePath(), dir.path());
    // The .png is checked against the shade-200 frame just delivered, decoded from its JPEG at its
    // own 320x240 size.
    const QImage png(file("shot.png"));
    ASSERT_EQ(png.size(), QSize(320, 240));
    // Decoded from the received JPEG at its own size: the colours within JPEG's error.
    const auto near = [](QColor seen, QColor wanted) {
        return std::abs(seen.red() - wanted.red()) < 12 &&
               std::abs(seen.green() - wanted.green()) < 12 &&
               std::abs(seen.blue() - wanted.blue()) < 12;
    };
    // (10, 10) lies in the dark square (x < 80, y < 60) and should be (20, 90, 55). (300, 200)
    // lies outside it and should be (200, 90, 55). Each channel may be off by up to 11.
    EXPECT_TRUE(near(png.pixelColor(10, 10), QColor(20, 90, 55)));
    EXPECT_TRUE(near(png.pixelColor(300, 200), QColor(200, 90, 55)));

    // Another type, a folder that does not exist: a box says why, nothing is written.
    prompts.file_answers.push_back(file("shot.gif"));
    // Two answers for the two choices below: an unsupported .gif type and a folder that does not
    // exist. Each must raise its own box.
    prompts.file_answers.push_back(file("missing/shot.jpg"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Save picture...")));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Save picture...")));
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(prompts.boxes[1].text.startsWith(QStringLiteral("Can't save ")));
    EXPECT_FALSE(QFile::exists(file("shot.gif")));
}

TEST_F(RecordingMenuTest, FoldersChosenLastAreKeptInTheirFileBetweenRuns) {
    const std::string kept = file("vantik.folders").toStdString();
    // Folders chosen from here on are kept in this file.
    remember_folders_in(kept);
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("shots")));
    prompts.file_answers.push_back(file("shots/a.jpg"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Save picture...")));
    prompts.file_answers.push_back(file("clip.mkv"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Stop recording")));

    // A file with junk in it is read without harm; a new run reads them back.
    QFile junk(file("junk.folders"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // Contains a relative folder and a line without '='. Reading it must not disturb the dialogs'
    // start folders.
    junk.write("pictures=relative/folder\nrecordings\n\0\xff=/x\n");
    junk.close();
    remember_folders_in(junk.fileName().toStdString());
    // Switching back to the kept file means the start folders below come from what it holds, not
    // from anything read out of the junk file.
    remember_folders_in(kept);
    // Empty answers cancel the dialogs; only the folders the dialogs start in are checked.
    prompts.file_answers.push_back({});
    prompts.file_answers.push_back({});
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Save picture...")));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    // Two dialogs came from the first half of the test and two from this one.
    ASSERT_EQ(prompts.file_dialogs.size(), 4u);
    // Pictures start in "shots", where the last picture went. Recordings start in the temporary
    // folder, where clip.mkv went.
    EXPECT_EQ(QFileInfo(prompts.file_dialogs[2].start).absolutePath(), file("shots"));
    EXPECT_EQ(QFileInfo(prompts.file_dialogs[3].start).absolutePath(), dir.path());
    remember_folders_in({});
}

TEST_F(RecordingMenuTest, StopRecordingWritesEveryPictureAndReportsTheCount) {
    prompts.file_answers.push_back(file("clip.mkv"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    // The suggested recording name ends in .mkv.
    EXPECT_TRUE(prompts.file_dialogs[0].start.endsWith(QStringLiteral(".mkv")));
    stream(30);
    const QString title = window->windowTitle();
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Stop recording")));
    EXPECT_FALSE(window->windowTitle().startsWith(RecordingMenu::recording_mark()));
    // The title while recording was the mark followed by the title shown after stopping.
    EXPECT_EQ(title, RecordingMenu::recording_mark() + window->windowTitle());
    // Pictures after the stop are not recorded; the box comes once the file is written.
    stream(5);
    // The box may come after the file is written, so the test waits for it rather than checking at
    // once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.boxes.empty(); }, kWaitMs));
    EXPECT_EQ(prompts.boxes[0].title, QStringLiteral("Recording"));
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::information);
    EXPECT_TRUE(prompts.boxes[0].text.startsWith(QStringLiteral("Recorded 30 pictures into ")))
        << prompts.boxes[0].text.toStdString();

    // `is_discarded` marks output that could not be read as JSON.
    const nlohmann::json probe = testing::probe_media(file("clip.mkv").toStdString());
    ASSERT_FALSE(probe.is_discarded());
    ASSERT_EQ(probe["streams"].size(), 1u);  // no sound: this window has no connection
    EXPECT_EQ(probe["streams"][0].value("codec_name", ""), "mjpeg");
    // Exactly the 30 pictures streamed before the stop. The 5 sent afterwards are not in the file.
    EXPECT_EQ(probe["streams"][0].value("nb_read_frames", ""), "30");
    EXPECT_EQ(testing::decode_errors(file("clip.mkv").toStdString()), "");
}

TEST_F(RecordingMenuTest, ASizeChangeGoesOnInASecondFileAndTheBoxListsBoth) {
    prompts.file_answers.push_back(file("clip.mkv"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    for (int i = 0; i < 20; ++i) {
        // Ten pictures at 320x240, then ten at 160x120. The size change must continue in "clip
        // part 2.mkv".
        deliver(i * 8 % 256, i < 10 ? 320 : 160, i < 10 ? 240 : 120);
        QTest::qWait(33);
    }
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Stop recording")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.boxes.empty(); }, kWaitMs));
    const QString text = prompts.boxes[0].text;
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::information);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Recorded 20 pictures."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QDir::toNativeSeparators(file("clip.mkv")) +
                              QStringLiteral(" (10 pictures)")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QDir::toNativeSeparators(file("clip part 2.mkv")) +
                              QStringLiteral(" (10 pictures)")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("in time"))) << "no picture was dropped";
    for (const char* name : {"clip.mkv", "clip part 2.mkv"}) {
        EXPECT_EQ(testing::decode_errors(file(name).toStdString()), "") << name;
    }
}

TEST_F(RecordingMenuTest, WritingThatFailsStopsTheRecordingAndTheBoxSaysWhyAtOnce) {
    prompts.file_answers.push_back(file("full.mkv"));
    // The soft RLIMIT_FSIZE of 40000 bytes applies to the whole test process. Writing past it
    // fails with "File too large", which the recording must report. The old limit is restored
    // before the box is checked.
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit small = unlimited;
    small.rlim_cur = 40000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    // Pictures keep coming; nobody stops the recording.
    for (int i = 0; i < 600 && prompts.boxes.empty(); ++i) {
        deliver(i * 8 % 256);
        QTest::qWait(33);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    ASSERT_EQ(prompts.boxes.size(), 1u);
    const QString text = prompts.boxes[0].text;
    EXPECT_EQ(prompts.boxes[0].icon, BoxIcon::warning);
    EXPECT_TRUE(text.contains(QStringLiteral("stopped because writing failed: File too large")))
        << text.toStdString();
    EXPECT_FALSE(menu->recording());
    EXPECT_FALSE(window->windowTitle().startsWith(RecordingMenu::recording_mark()));
    // The count in the box must match the frames actually readable from the file, so the report
    // does not include pictures lost when writing failed.
    const QRegularExpressionMatch count =
        QRegularExpression(QStringLiteral("^Recorded (\\d+) pictures")).match(text);
    ASSERT_TRUE(count.hasMatch()) << text.toStdString();
    const nlohmann::json probe = testing::probe_media(file("full.mkv").toStdString());
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0].value("nb_read_frames", ""), count.captured(1).toStdString());
    EXPECT_EQ(testing::decode_errors(file("full.mkv").toStdString()), "");
}

TEST_F(RecordingMenuTest, ClosingTheWindowMidRecordingLeavesAPlayableFile) {
    prompts.file_answers.push_back(file("cut.mkv"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    stream(15);
    // Deleting the window mid-recording, then calling `finish_recordings`, must still leave a file
    // with all 15 pictures and no decode errors.
    delete window;
    finish_recordings();
    const nlohmann::json probe = testing::probe_media(file("cut.mkv").toStdString());
    ASSERT_FALSE(probe.is_discarded());
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0].value("nb_read_frames", ""), "15");
    EXPECT_EQ(testing::decode_errors(file("cut.mkv").toStdString()), "");
}

TEST_F(RecordingMenuTest, AFileThatCannotBeMadeIsReportedAndNothingRecords) {
    const QString title = window->windowTitle();
    // A missing folder and an .avi name. Each must fail with its own "Can't record into" box.
    prompts.file_answers.push_back(file("missing/clip.mkv"));
    prompts.file_answers.push_back(file("clip.avi"));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    ASSERT_TRUE(test::choose(*window, QStringLiteral("Record...")));
    ASSERT_EQ(prompts.boxes.size(), 2u);
    for (const auto& box : prompts.boxes) {
        EXPECT_EQ(box.title, QStringLiteral("Error"));
        EXPECT_TRUE(box.text.startsWith(QStringLiteral("Can't record into ")));
    }
    EXPECT_FALSE(menu->recording());
    // No recording started, so the title carries no mark.
    EXPECT_EQ(window->windowTitle(), title);
}

}  // namespace
}  // namespace vantik
