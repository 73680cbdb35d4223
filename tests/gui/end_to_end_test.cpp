// The desktop client against a real vantik-server on loopback: log in through the password
// dialog, open the video device, start the stream and see the test pattern painted in the
// video window, then receive the server's tone into a WAV file through PortAudio, whose
// ALSA default device this test points at files.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include "core/audio/portaudio_backend.h"
#include "core/codecs/jpeg_frame.h"
#include "gui/client_window.h"
#include "gui/connection_windows.h"
#include "gui/connector.h"
#include "gui/context_menu.h"
#include "gui/fake_prompts.h"
#include "gui/password_dialog.h"
#include "gui/recording_menu.h"
#include "gui/video_window.h"
#include "recording/media_probe.h"

namespace vantik {
namespace {

using test::FakePrompts;

constexpr int kWaitMs = 30000;  // generous: the machine may be busy

template <typename T>
T* find_window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(w); found != nullptr && found->isVisible()) {
            return found;
        }
    }
    return nullptr;
}

bool near(QColor seen, int r, int g, int b) {
    const int tolerance = 60;  // JPEG at quality 75 and smooth scaling blur the bars a little
    return std::abs(seen.red() - r) <= tolerance && std::abs(seen.green() - g) <= tolerance &&
           std::abs(seen.blue() - b) <= tolerance;
}

// The size of the sound data in a WAV file, 0 when there is none.
std::int64_t wav_data_bytes(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary | std::ios::ate);
    const std::int64_t size = in ? static_cast<std::int64_t>(in.tellg()) : 0;
    return size > 44 ? size - 44 : 0;
}

// The loudest sample of the sound data in a 16-bit WAV file.
int wav_peak(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    in.seekg(44);
    int peak = 0;
    std::int16_t sample = 0;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // ALSA's default device becomes a file: what is played lands in played.wav.
        played = dir.filePath(QStringLiteral("played.wav"));
        const QString asoundrc = dir.filePath(QStringLiteral(".asoundrc"));
        std::ofstream(asoundrc.toStdString())
            << "pcm.!default {\n type asym\n"
            << " playback.pcm { type file slave.pcm { type null } file \"" << played.toStdString()
            << "\" format \"wav\" }\n"
            << " capture.pcm { type file slave.pcm { type null } file \"/dev/null\" infile "
               "\"/dev/zero\" }\n}\n";
        qputenv("HOME", dir.path().toUtf8());
        qputenv("ALSA_CONFIG_PATH", asoundrc.toUtf8());

        const QString secret = dir.filePath(QStringLiteral("password"));
        std::ofstream(secret.toStdString()) << "open sesame\n";
        QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner);

        const QByteArray bin_dir = qgetenv("VANTIK_BIN_DIR");
        ASSERT_FALSE(bin_dir.isEmpty()) << "VANTIK_BIN_DIR names the built programs";
        server.setProgram(QString::fromLocal8Bit(bin_dir) + QStringLiteral("/vantik-server"));
        server.setArguments({"--listen", "127.0.0.1:0", "--password-file", secret, "--video",
                             "test", "--audio-in", "tone", "--audio-out", "null", "--cpu-interval",
                             "1"});
        server.start();
        ASSERT_TRUE(server.waitForStarted(kWaitMs)) << server.errorString().toStdString();
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                log += server.readAllStandardError();
                const auto match = listening.match(QString::fromLocal8Bit(log));
                if (match.hasMatch()) {
                    port = match.captured(1).toInt();
                }
                return port > 0;
            },
            kWaitMs))
            << log.toStdString();
    }

    void TearDown() override {
        server.terminate();
        if (!server.waitForFinished(kWaitMs)) {
            server.kill();
            server.waitForFinished(kWaitMs);
        }
    }

    std::string server_log() {
        log += server.readAllStandardError();
        return log.toStdString();
    }

    // Logs in to the server as `contact`, opens video device 0 and starts a 320x240
    // stream; with `sound`, the received sound too. The video window, or null.
    VideoWindow* stream(DesktopConnector& connector, bool sound) {
        auto contact = std::make_shared<Contact>();
        contact->update([this](ContactFields& f) {
            f.name = "Yard";
            f.host = "127.0.0.1";
            f.port = port;
            f.audio_rx_device = 0;
            f.audio_rx_format = 2;  // 1x22
        });
        contacts.push_back(contact);
        connector.connect_to(contact);
        PasswordDialog* password = nullptr;
        if (!QTest::qWaitFor([&] { return (password = find_window<PasswordDialog>()); }, kWaitMs)) {
            return nullptr;
        }
        password->password_field()->setText(QStringLiteral("open sesame"));
        QTest::mouseClick(password->ok_button(), Qt::LeftButton);
        ClientWindow* client = nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    client = find_window<ClientWindow>();
                    return client != nullptr && client->video_devices()->count() == 10 &&
                           client->audio_rx_devices()->count() > 0;
                },
                kWaitMs)) {
            return nullptr;
        }
        client->video_devices()->setCurrentIndex(0);
        QTest::mouseClick(client->open_button(), Qt::LeftButton);
        VideoWindow* video = nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    video = find_window<VideoWindow>();
                    return video != nullptr && !video->format_field()->currentText().isEmpty();
                },
                kWaitMs)) {
            return nullptr;
        }
        video->resolution_field()->setEditText(QStringLiteral("320x240"));
        QTest::mouseClick(video->start_button(), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return video->picture_size() == QSize(320, 240); }, kWaitMs)) {
            return nullptr;
        }
        if (sound) {
            client->audio_rx_devices()->setCurrentIndex(0);
            QTest::mouseClick(client->audio_rx_start(), Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return client->audio_rx_start()->isChecked(); }, kWaitMs)) {
                return nullptr;
            }
        }
        return video;
    }

    // True once `count` new pictures have come to `video` (and into its recording, while
    // one runs), however slowly a busy machine lets them come. The test pattern's frame
    // counter makes each picture differ from the one before.
    static bool new_pictures(VideoWindow& video, int count) {
        const RecordingMenu* menu = video.findChild<RecordingMenu*>();
        if (menu == nullptr) {
            return false;
        }
        std::vector<std::uint8_t> last = menu->shown_jpeg();
        int seen = 0;
        return QTest::qWaitFor(
            [&] {
                if (menu->shown_jpeg() != last) {
                    last = menu->shown_jpeg();
                    ++seen;
                }
                return seen >= count;
            },
            kWaitMs);
    }

    // What ffprobe finds in `path`: the video stream's codec, size and picture count, the
    // number of sound tracks; and that ffmpeg decodes it all without a complaint.
    void expect_playable(const QString& path, int sound_tracks) {
        const nlohmann::json probe = testing::probe_media(path.toStdString());
        ASSERT_FALSE(probe.is_discarded()) << path.toStdString();
        int sound = 0;
        int video = 0;
        for (const auto& stream : probe["streams"]) {
            if (stream.value("codec_type", "") == "audio") {
                ++sound;
            } else if (stream.value("codec_type", "") == "video") {
                ++video;
                EXPECT_EQ(stream.value("codec_name", ""), "mjpeg");
                EXPECT_EQ(stream.value("width", 0), 320);
                EXPECT_GT(std::stoi(stream.value("nb_read_frames", "0")), 10);
            }
        }
        EXPECT_EQ(video, 1);
        EXPECT_EQ(sound, sound_tracks);
        EXPECT_EQ(testing::decode_errors(path.toStdString()), "");
    }

    QTemporaryDir dir;
    std::vector<ContactPtr> contacts;
    QString played;
    QProcess server;
    QByteArray log;
    int port = 0;
};

TEST_F(EndToEnd, LogsInWatchesThePatternAndHearsTheTone) {
    FakePrompts prompts;
    PortAudioBackend audio;
    QWidget owner;
    owner.show();
    DesktopConnector connector(prompts, audio, &owner);

    auto contact = std::make_shared<Contact>();
    contact->update([this](ContactFields& f) {
        f.name = "Demo camera";
        f.host = "127.0.0.1";
        f.port = port;
        f.audio_rx_device = 0;
        f.audio_rx_format = 2;  // 1x22
    });
    connector.connect_to(contact);
    EXPECT_EQ(connector.active_count(), 1);

    // No stored password: the dialog asks, over the owner window.
    PasswordDialog* password = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (password = find_window<PasswordDialog>()); }, kWaitMs))
        << server_log();
    password->password_field()->setText(QStringLiteral("open sesame"));
    QTest::mouseClick(password->ok_button(), Qt::LeftButton);

    ClientWindow* client = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            client = find_window<ClientWindow>();
            return client != nullptr && client->video_devices()->count() == 10 &&
                   client->audio_rx_devices()->count() > 0;
        },
        kWaitMs))
        << server_log();
    EXPECT_EQ(client->windowTitle(), QStringLiteral("Demo camera - Vantik 2"));
    EXPECT_TRUE(prompts.boxes.empty());

    // Open the video device: the server confirms and the video window opens.
    client->video_devices()->setCurrentIndex(0);
    QTest::mouseClick(client->open_button(), Qt::LeftButton);
    VideoWindow* video = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            video = find_window<VideoWindow>();
            return video != nullptr && !video->format_field()->currentText().isEmpty();
        },
        kWaitMs))
        << server_log();
    EXPECT_TRUE(video->windowTitle().endsWith(QStringLiteral(" @ Demo camera - Vantik 2")));

    video->resolution_field()->setEditText(QStringLiteral("320x240"));
    video->quality_field()->setEditText(QStringLiteral("75"));
    QTest::mouseClick(video->start_button(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return video->start_button()->isChecked() && video->picture_size() == QSize(320, 240);
        },
        kWaitMs))
        << server_log();
    EXPECT_FALSE(video->resolution_field()->isEnabled());

    // The colour bars of the pattern's top half, one to one in the view.
    const VideoView view = video->view();
    EXPECT_EQ(view.width, 320);
    EXPECT_EQ(view.height, 240);
    const QImage shot = video->grab().toImage();
    static const int bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int i = 0; i < 8; ++i) {
        const QColor seen = shot.pixelColor(view.x + 40 * i + 20, view.y + 60);
        EXPECT_TRUE(near(seen, bars[i][0], bars[i][1], bars[i][2]))
            << "bar " << i << " is " << seen.name().toStdString();
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return video->frame_rate_label()->text().endsWith(QStringLiteral(" FPS")) &&
                   !video->frame_rate_label()->text().startsWith(QStringLiteral("0,0"));
        },
        kWaitMs));

    // Sound from the server's tone into the local speaker, which is a WAV file here.
    ASSERT_EQ(client->audio_rx_formats()->currentText(), QStringLiteral("1x22"));
    client->audio_rx_devices()->setCurrentIndex(0);
    QTest::mouseClick(client->audio_rx_start(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->audio_rx_start()->isChecked(); }, kWaitMs))
        << server_log();
    EXPECT_FALSE(client->audio_rx_devices()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return wav_data_bytes(played) > 22050; }, kWaitMs))
        << "played: " << wav_data_bytes(played) << "\n"
        << server_log();
    EXPECT_GT(wav_peak(played), 1000) << "the tone, not silence";
    QTest::mouseClick(client->audio_rx_start(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !client->audio_rx_start()->isChecked(); }, kWaitMs));
    EXPECT_TRUE(client->audio_rx_devices()->isEnabled());

    // Closing the client window ends the connection and takes the video window along.
    QPointer<VideoWindow> video_guard = video;
    client->close();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return connector.active_count() == 0 && !video_guard; }, kWaitMs));
    EXPECT_EQ(contact->get().video_device, 0);
    EXPECT_EQ(contact->get().audio_rx_format, 2);
    EXPECT_EQ(contact->get().video_quality, 75);
    EXPECT_TRUE(prompts.boxes.empty());
}

TEST_F(EndToEnd, SavesTheReceivedJpegAndRecordsUntilTheWindowsClose) {
    FakePrompts prompts;
    PortAudioBackend audio;
    DesktopConnector connector(prompts, audio);
    VideoWindow* video = stream(connector, true);
    ASSERT_NE(video, nullptr) << server_log();

    // The picture shown, saved as it came from the server.
    RecordingMenu* menu = video->findChild<RecordingMenu*>();
    ASSERT_NE(menu, nullptr);
    const std::vector<std::uint8_t> received = menu->shown_jpeg();
    prompts.file_answers.push_back(dir.filePath(QStringLiteral("yard.jpg")));
    ASSERT_TRUE(test::choose(*video, QStringLiteral("Save picture...")));
    QFile saved(dir.filePath(QStringLiteral("yard.jpg")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), received);
    std::int32_t width = 0;
    std::int32_t height = 0;
    EXPECT_TRUE(decode_jpeg_frame(received.data(), received.size(), width, height));
    EXPECT_EQ(width, 320);

    const QString path = dir.filePath(QStringLiteral("yard.mkv"));
    prompts.file_answers.push_back(path);
    ASSERT_TRUE(test::choose(*video, QStringLiteral("Record...")));
    EXPECT_TRUE(video->windowTitle().startsWith(QStringLiteral("\u25CF REC ")));
    ASSERT_TRUE(new_pictures(*video, 30));

    // Closing the client window mid-recording ends the connection; the file is finished.
    find_window<ClientWindow>()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connector.active_count() == 0; }, kWaitMs));
    finish_recordings();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.boxes.empty(); }, kWaitMs));
    EXPECT_EQ(prompts.boxes.back().title, QStringLiteral("Recording"));
    expect_playable(path, 2);  // the received sound and the (silent) sent sound
    EXPECT_GT(testing::sound_peak_db(path.toStdString(), 0), -30) << "the tone, not silence";
}

TEST_F(EndToEnd, ARecordingOfAServerThatDiesIsPlayable) {
    FakePrompts prompts;
    PortAudioBackend audio;
    DesktopConnector connector(prompts, audio);
    VideoWindow* video = stream(connector, false);
    ASSERT_NE(video, nullptr) << server_log();
    const QString path = dir.filePath(QStringLiteral("cut.mkv"));
    prompts.file_answers.push_back(path);
    ASSERT_TRUE(test::choose(*video, QStringLiteral("Record...")));
    ASSERT_TRUE(new_pictures(*video, 30));

    server.kill();
    server.waitForFinished(kWaitMs);
    // The lost connection ends the recording at once; the box says what the file holds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(prompts.boxes.begin(), prompts.boxes.end(), [](const auto& box) {
                return box.title == QStringLiteral("Recording");
            });
        },
        kWaitMs));
    expect_playable(path, 2);
    for (std::size_t i = 0; i < prompts.boxes.size(); ++i) {
        prompts.close_box(i);  // "Connection lost" closes the windows
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return connector.active_count() == 0; }, kWaitMs));
}

}  // namespace
}  // namespace vantik
