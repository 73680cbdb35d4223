// The server's side of the protocol, driven by a client built from the core protocol code
// over real loopback sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../platform/private_network.h"
#include "core/audio/sound_file.h"
#include "core/codecs/adpcm.h"
#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "core/protocol/byte_order.h"
#include "platform/ipv6_loopback.h"
#include "server/sound_sink.h"
#include "server/sound_source.h"
#include "server_fixture.h"

namespace vantik::testing {
namespace {

constexpr char kPassword[] = "pa55 word";

ServerConfig quick_config() {
    ServerConfig config;
    config.password = kPassword;
    config.guard.deny_delay_ms = 20;
    config.cpu_interval_ms = 0;
    return config;
}

Bytes start_request(int width, int height, bool passthrough = false) {
    return build_video_format({passthrough ? 1 : 0, 0x47504A4D, 24, width, height});
}

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
        .string();
}

TEST(ServerLogin, RightPasswordIsGrantedAfterAWrongOne) {
    RunningServer server(quick_config());
    ASSERT_TRUE(server.started());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello());
    EXPECT_FALSE(client.login("wrong"));
    EXPECT_TRUE(server.wait_for_log("login denied"));
    EXPECT_TRUE(client.login(kPassword));
    EXPECT_TRUE(server.wait_for_log("login granted"));
}

TEST(ServerLogin, PasswordIsComparedByteForByte) {
    struct Case {
        const char* attempt;
    };
    const Case cases[] = {{""}, {"pa55 wor"}, {"pa55 word "}, {"PA55 WORD"}};
    for (const Case& c : cases) {
        RunningServer server(quick_config());
        TestClient client(server.port());
        ASSERT_TRUE(client.hello());
        EXPECT_FALSE(client.login(c.attempt)) << "'" << c.attempt << "'";
    }
}

TEST(ServerLogin, LinkClosesAfterTheThirdFailure) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello());
    EXPECT_FALSE(client.login("a"));
    EXPECT_FALSE(client.login("b"));
    EXPECT_FALSE(client.login("c"));
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("dropped after 3 failures"));
}

TEST(ServerLogin, ResponseWithoutChallengeOrOfWrongSizeIsDenied) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello());
    // No challenge asked for: even a well-formed response cannot be right.
    ASSERT_TRUE(client.send(kClassAuth, kKindResp, Bytes(16, 0)));
    EXPECT_EQ(client.next_auth_answer(), kKindDeny);
    ASSERT_TRUE(client.send(kClassAuth, kKindAuRq));
    ASSERT_TRUE(client.expect(kClassAuth, kKindChal));
    ASSERT_TRUE(client.send(kClassAuth, kKindResp, Bytes(15, 0)));
    EXPECT_EQ(client.next_auth_answer(), kKindDeny);
}

TEST(ServerLogin, AnsweredChallengeCannotBeReplayed) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.send(kClassAuth, kKindAuRq));
    const auto first = client.expect(kClassAuth, kKindChal);
    ASSERT_TRUE(first);
    ASSERT_TRUE(client.send(kClassAuth, kKindAuRq));
    const auto second = client.expect(kClassAuth, kKindChal);
    ASSERT_TRUE(second);
    EXPECT_NE(first->payload, second->payload);  // every challenge is fresh
    // The answer to the older challenge no longer fits.
    const auto stale = auth_response(kPassword, *parse_challenge(first->payload));
    ASSERT_TRUE(client.send(kClassAuth, kKindResp, build_response(stale)));
    EXPECT_EQ(client.next_auth_answer(), kKindDeny);
}

TEST(ServerLogin, WrongHelloClosesTheLink) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.send(kClassAuth, kKindAuRq));
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("wrong hello"));
}

TEST(ServerLogin, NothingButConnAndAuthIsServedBeforeTheLogin) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.send(kClassVidS, kKindRqLs));
    ASSERT_TRUE(client.send(kClassARxS, kKindDsRq));
    ASSERT_TRUE(client.send(kClassAuth, kKindAuRq));
    // The first answer is the challenge: the two requests before it were not served.
    ASSERT_TRUE(transport_wait_readable(client.transport(), kPatience));
    Message first;
    ASSERT_TRUE(receive_message(client.transport(), first));
    EXPECT_EQ(first.class_code, kClassAuth);
    EXPECT_EQ(first.kind_code, kKindChal);
}

TEST(ServerVideo, ListOpenFormatStreamQualityStopAndClose) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));

    ASSERT_TRUE(client.send(kClassVidS, kKindRqLs));
    const auto list = client.expect(kClassVidS, kKindList);
    ASSERT_TRUE(list);
    const auto names = parse_video_device_list(list->payload);
    ASSERT_TRUE(names);
    EXPECT_EQ((*names)[0], "Test pattern");
    EXPECT_EQ((*names)[1], "");

    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindConn));
    ASSERT_TRUE(client.send(kClassVidS, kKindGetF));
    const auto format_message = client.expect(kClassVidS, kKindFmt);
    ASSERT_TRUE(format_message);
    const auto format = parse_video_format(format_message->payload);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->format_code, 0x47504A4Du);  // "MJPG"
    EXPECT_GT(format->width, 0);

    ASSERT_TRUE(client.send(kClassVidS, kKindSetQ, build_quality(90)));
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(320, 240)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
    std::size_t fine_size = 0;
    for (int i = 0; i < 3; ++i) {
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame);
        std::int32_t width = 0;
        std::int32_t height = 0;
        auto picture =
            decode_jpeg_frame(frame->payload.data(), frame->payload.size(), width, height);
        ASSERT_TRUE(picture);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        fine_size = frame->payload.size();
    }

    // A new quality applies while streaming: coarse frames arrive and are much smaller.
    ASSERT_TRUE(client.send(kClassVidS, kKindSetQ, build_quality(5)));
    bool coarse_seen = false;
    for (int i = 0; i < 30 && !coarse_seen; ++i) {
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame);
        coarse_seen = frame->payload.size() * 2 < fine_size;
    }
    EXPECT_TRUE(coarse_seen);

    ASSERT_TRUE(client.send(kClassVidS, kKindGetF));
    const auto streaming_format = parse_video_format(client.expect(kClassVidS, kKindFmt)->payload);
    ASSERT_TRUE(streaming_format);
    EXPECT_EQ(streaming_format->width, 320);
    EXPECT_EQ(streaming_format->height, 240);

    ASSERT_TRUE(client.send(kClassVidS, kKindStop));
    ASSERT_TRUE(client.expect(kClassVidS, kKindEnd));
    ASSERT_TRUE(client.send(kClassVidS, kKindDisc));
    ASSERT_TRUE(client.expect(kClassVidS, kKindDisc));
    EXPECT_TRUE(server.wait_for_log("video stopped"));
    EXPECT_TRUE(server.wait_for_log("video device 0 closed"));
}

TEST(ServerVideo, DisconnectWhileStreamingIsLoggedAndLeavesTheFeedToOthers) {
    RunningServer server(quick_config());
    TestClient other(server.port());
    ASSERT_TRUE(other.hello_and_login(kPassword));
    ASSERT_TRUE(other.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(other.send(kClassVidS, kKindStrt, start_request(320, 240)));
    {
        TestClient leaving(server.port());
        ASSERT_TRUE(leaving.hello_and_login(kPassword));
        ASSERT_TRUE(leaving.send(kClassVidS, kKindConn, build_device_index(0)));
        ASSERT_TRUE(leaving.send(kClassVidS, kKindStrt, start_request(320, 240)));
        ASSERT_TRUE(leaving.expect(kClassVidS, kKindFram));
    }
    EXPECT_TRUE(server.wait_for_log("disconnected"));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(other.expect(kClassVidS, kKindFram)) << "frame " << i;
    }
}

TEST(ServerVideo, MissingDeviceGetsAnErrorText) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(3)));
    const auto error = client.expect(kClassAux, kKindErr);
    ASSERT_TRUE(error);
    EXPECT_NE(parse_text(error->payload).find("no video device 3"), std::string::npos);
}

TEST(ServerVideo, HugeSizeIsCappedInsteadOfAllocated) {
    RunningServer server(quick_config());
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(client.send(kClassVidS, kKindSetQ, build_quality(10)));
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(2000000000, 16)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
    const auto frame = client.expect(kClassVidS, kKindFram);
    ASSERT_TRUE(frame);
    std::int32_t width = 0;
    std::int32_t height = 0;
    ASSERT_TRUE(decode_jpeg_frame(frame->payload.data(), frame->payload.size(), width, height));
    EXPECT_EQ(width, 4096);
    EXPECT_EQ(height, 16);
}

TEST(ServerVideo, EncodeBudgetKeepsTheLargestSizesFromStarvingASmallViewer) {
    RunningServer server(quick_config());
    TestClient viewer(server.port());
    ASSERT_TRUE(viewer.hello_and_login(kPassword));
    ASSERT_TRUE(viewer.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(viewer.send(kClassVidS, kKindStrt, start_request(640, 480)));
    ASSERT_TRUE(viewer.expect(kClassVidS, kKindBgin));
    std::vector<std::unique_ptr<TestClient>> hogs;
    for (int i = 0; i < 3; ++i) {
        auto hog = std::make_unique<TestClient>(server.port());
        ASSERT_TRUE(hog->hello_and_login(kPassword));
        ASSERT_TRUE(hog->send(kClassVidS, kKindConn, build_device_index(0)));
        ASSERT_TRUE(hog->send(kClassVidS, kKindSetQ, build_quality(100)));
        ASSERT_TRUE(hog->send(kClassVidS, kKindStrt, start_request(4096 - i, 4096)));
        const auto refusal = hog->expect(kClassAux, kKindErr);
        ASSERT_TRUE(refusal);
        EXPECT_NE(parse_text(refusal->payload).find("choose a smaller size"), std::string::npos);
        hogs.push_back(std::move(hog));
    }
    // A size within what is left is served; a new quality beyond it is refused and the
    // stream goes on at the old one.
    TestClient modest(server.port());
    ASSERT_TRUE(modest.hello_and_login(kPassword));
    ASSERT_TRUE(modest.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(modest.send(kClassVidS, kKindStrt, start_request(1280, 720)));
    ASSERT_TRUE(modest.expect(kClassVidS, kKindBgin));
    ASSERT_TRUE(modest.send(kClassVidS, kKindStrt, start_request(1920, 1080)));
    EXPECT_TRUE(modest.expect(kClassAux, kKindErr));
    EXPECT_TRUE(modest.expect(kClassVidS, kKindFram));
    EXPECT_TRUE(server.wait_for_log("refused: over the budget"));
    for (int i = 0; i < 30; ++i) {
        const auto frame = viewer.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame) << "frame " << i;
        std::int32_t width = 0;
        std::int32_t height = 0;
        ASSERT_TRUE(decode_jpeg_frame(frame->payload.data(), frame->payload.size(), width, height));
        EXPECT_EQ(width, 640);
    }
}

// A small MJPEG file: three pictures of different sizes and colours.
std::vector<Bytes> write_mjpeg_fixture(const std::string& path) {
    std::vector<Bytes> images;
    JpegEncoder encoder;
    const int sides[][2] = {{64, 48}, {32, 32}, {80, 16}};
    for (int i = 0; i < 3; ++i) {
        const int width = sides[i][0];
        const int height = sides[i][1];
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3,
                                      static_cast<std::uint8_t>(60 * i));
        images.push_back(encoder.encode_rgb(rgb.data(), width, height, 80));
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (const Bytes& image : images) {
        std::fwrite(image.data(), 1, image.size(), file);
    }
    std::fclose(file);
    return images;
}

TEST(ServerVideo, MjpegPicturesPassThroughUnchangedOrAreReencoded) {
    const std::string path = temp_path("server-fixture.mjpg");
    const std::vector<Bytes> images = write_mjpeg_fixture(path);
    RunningServer server(quick_config(), {"mjpeg:" + path});
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(client.send(kClassVidS, kKindSetQ, build_quality(30)));
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(320, 240, true)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
    for (int i = 0; i < 4; ++i) {
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame);
        EXPECT_NE(std::find(images.begin(), images.end(), frame->payload), images.end());
    }
    // Without pass-through the server decodes and encodes at the asked quality; the
    // picture keeps the file's own size, which a file cannot change.
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(320, 240, false)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
    bool reencoded_seen = false;
    for (int i = 0; i < 10 && !reencoded_seen; ++i) {
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame);
        std::int32_t width = 0;
        std::int32_t height = 0;
        ASSERT_TRUE(decode_jpeg_frame(frame->payload.data(), frame->payload.size(), width, height));
        EXPECT_TRUE((width == 64 && height == 48) || (width == 32 && height == 32) ||
                    (width == 80 && height == 16));
        reencoded_seen = std::find(images.begin(), images.end(), frame->payload) == images.end();
    }
    EXPECT_TRUE(reencoded_seen);
    std::filesystem::remove(path);
}

// "GetF" tells the size of a file's pictures before anybody has streamed, and a Start
// with that size is served.
TEST(ServerVideo, MjpegFileSizeIsKnownBeforeTheFirstStream) {
    const std::string path = temp_path("server-size.mjpg");
    write_mjpeg_fixture(path);
    RunningServer server(quick_config(), {"mjpeg:" + path});
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(client.send(kClassVidS, kKindGetF));
    const auto answer = client.expect(kClassVidS, kKindFmt);
    ASSERT_TRUE(answer);
    const std::optional<VideoFormat> format = parse_video_format(answer->payload);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->width, 64);
    EXPECT_EQ(format->height, 48);
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(format->width, format->height)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
    EXPECT_TRUE(client.expect(kClassVidS, kKindFram));
    std::filesystem::remove(path);

    // A file without a single picture is refused when the source is made.
    std::FILE* empty = std::fopen(path.c_str(), "wb");
    std::fputs("no pictures here", empty);
    std::fclose(empty);
    std::string error;
    EXPECT_EQ(make_video_source("mjpeg:" + path, error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    std::filesystem::remove(path);
}

// A 30-a-second file reaches one client on loopback with its pictures in order, across the
// loop's seam, and with every picture of the file among them. The file is paced like a
// live camera and the feed keeps only the newest picture, so a client starved of processor
// time may miss some: such skips are allowed, a picture that comes again out of order or a
// picture that never comes (one lost at the seam or cut off by the splitter) is not.
TEST(ServerVideo, MjpegFileReachesOneClientWithoutSkippedPictures) {
    constexpr int kPictures = 40;
    const std::string path = temp_path("server-numbered.mjpg");
    JpegEncoder encoder;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (int i = 0; i < kPictures; ++i) {
        std::vector<std::uint8_t> rgb(96 * 64 * 3, static_cast<std::uint8_t>(i * 6));
        Bytes image = encoder.encode_rgb(rgb.data(), 96, 64, 70);
        const std::string number = std::to_string(i);
        Bytes comment(4 + number.size());
        comment[0] = 0xFF;  // COM segment
        comment[1] = 0xFE;
        comment[3] = static_cast<std::uint8_t>(number.size() + 2);
        std::copy(number.begin(), number.end(), comment.begin() + 4);
        image.insert(image.begin() + 2, comment.begin(), comment.end());  // after SOI
        std::fwrite(image.data(), 1, image.size(), file);
    }
    std::fclose(file);

    RunningServer server(quick_config(), {"mjpeg:" + path});
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(0, 0, true)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
    // Read until every picture has come and the seam has been crossed at least once;
    // each picture read must be newer than the one before (within half a loop).
    std::vector<bool> seen(kPictures, false);
    int unseen = kPictures;
    int seams = 0;
    int previous = -1;
    std::vector<std::string> out_of_order;
    while (unseen > 0 || seams == 0) {
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame) << unseen << " pictures never came";
        const Bytes& jpeg = frame->payload;
        ASSERT_GT(jpeg.size(), 6u);
        ASSERT_EQ(jpeg[3], 0xFE);
        const int number = std::stoi(std::string(jpeg.begin() + 6, jpeg.begin() + 4 + jpeg[5]));
        ASSERT_TRUE(number >= 0 && number < kPictures);
        if (previous >= 0) {
            const int step = (number - previous + kPictures) % kPictures;
            if (step == 0 || step > kPictures / 2) {
                out_of_order.push_back(std::to_string(previous) + " -> " + std::to_string(number));
            }
            seams += number < previous ? 1 : 0;
        }
        if (!seen[number]) {
            seen[number] = true;
            --unseen;
        }
        previous = number;
        ASSERT_LT(out_of_order.size(), 5u) << ::testing::PrintToString(out_of_order);
    }
    EXPECT_TRUE(out_of_order.empty()) << ::testing::PrintToString(out_of_order);
    std::filesystem::remove(path);
}

TEST(ServerVideo, FifoIsReadAgainWhenItsNextWriterComes) {
    const std::string path = temp_path("server-fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    RunningServer server(quick_config(), {"mjpeg:" + path});
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(0, 0, true)));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
    JpegEncoder encoder;
    for (int writer = 0; writer < 2; ++writer) {
        std::vector<std::uint8_t> rgb(40 * 30 * 3, static_cast<std::uint8_t>(100 * writer));
        const Bytes image = encoder.encode_rgb(rgb.data(), 40, 30, 60);
        std::FILE* fifo = std::fopen(path.c_str(), "wb");  // waits for the server's reader
        ASSERT_NE(fifo, nullptr);
        std::fwrite(image.data(), 1, image.size(), fifo);
        std::fclose(fifo);
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame) << "writer " << writer;
        EXPECT_EQ(frame->payload, image);
    }
    std::filesystem::remove(path);
}

TEST(ServerIsolation, GarbageClientIsDroppedWhileAnotherKeepsStreaming) {
    RunningServer server(quick_config());
    TestClient watcher(server.port());
    ASSERT_TRUE(watcher.hello_and_login(kPassword));
    ASSERT_TRUE(watcher.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(watcher.send(kClassVidS, kKindStrt, start_request(160, 120)));
    ASSERT_TRUE(watcher.expect(kClassVidS, kKindFram));

    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes bad_sequence(24, 0);
    store_be32(bad_sequence.data(), kMessageMagic);
    store_be32(bad_sequence.data() + 4, kClassConn);
    store_be32(bad_sequence.data() + 8, kKindPrev);
    store_le32(bad_sequence.data() + 12, 7);
    Bytes oversized = bad_sequence;
    store_le32(oversized.data() + 12, 0);
    store_le32(oversized.data() + 16, 0xFFFFFFF0u);
    const Case cases[] = {
        {"not the magic", Bytes(64, 'x')},
        {"wrong sequence", bad_sequence},
        {"oversized payload", oversized},
    };
    for (const Case& c : cases) {
        TestClient vandal(server.port());
        ASSERT_TRUE(vandal.connected());
        ASSERT_EQ(::send(vandal.transport().sock, c.bytes.data(), c.bytes.size(), 0),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(vandal.closed_by_server()) << c.what;
    }
    // A logged-in client that breaks the framing later is dropped too.
    TestClient late(server.port());
    ASSERT_TRUE(late.hello_and_login(kPassword));
    ASSERT_EQ(::send(late.transport().sock, bad_sequence.data(), bad_sequence.size(), 0), 24);
    EXPECT_TRUE(late.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("dropped: broken message"));

    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(watcher.expect(kClassVidS, kKindFram)) << "frame " << i;
    }
}

TEST(ServerIsolation, ClientThatStopsReadingDoesNotHoldUpAnother) {
    RunningServer server(quick_config());
    TestClient stalled(server.port());
    // A small receive buffer and large frames: the server's sends to it block at once.
    const int small = 4096;
    ::setsockopt(stalled.transport().sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.hello_and_login(kPassword));
    ASSERT_TRUE(stalled.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(stalled.send(kClassVidS, kKindSetQ, build_quality(100)));
    ASSERT_TRUE(stalled.send(kClassVidS, kKindStrt, start_request(640, 480)));
    TestClient watcher(server.port());
    ASSERT_TRUE(watcher.hello_and_login(kPassword));
    ASSERT_TRUE(watcher.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(watcher.send(kClassVidS, kKindSetQ, build_quality(20)));
    ASSERT_TRUE(watcher.send(kClassVidS, kKindStrt, start_request(160, 120)));
    for (int i = 0; i < 90; ++i) {
        ASSERT_TRUE(watcher.expect(kClassVidS, kKindFram)) << "frame " << i;
    }
    // The stalled client, reading at last, still gets a stream.
    EXPECT_TRUE(stalled.expect(kClassVidS, kKindFram));
}

TEST(ServerIsolation, ClientsBeyondTheLimitAreTurnedAwayAtTheLogin) {
    ServerConfig config = quick_config();
    config.max_clients = 1;
    RunningServer server(config);
    TestClient waiting(server.port());  // a visitor takes no place
    ASSERT_TRUE(waiting.hello());
    {
        TestClient first(server.port());
        ASSERT_TRUE(first.hello_and_login(kPassword));
        TestClient second(server.port());
        ASSERT_TRUE(second.hello());
        ASSERT_TRUE(second.send(kClassAuth, kKindAuRq));
        const auto challenge = parse_challenge(second.expect(kClassAuth, kKindChal)->payload);
        ASSERT_TRUE(challenge);
        ASSERT_TRUE(second.send(kClassAuth, kKindResp,
                                build_response(auth_response(kPassword, *challenge))));
        const auto refusal = second.expect(kClassAux, kKindErr);
        ASSERT_TRUE(refusal);
        EXPECT_NE(parse_text(refusal->payload).find("already serves 1 clients"), std::string::npos);
        EXPECT_TRUE(second.closed_by_server());
        EXPECT_TRUE(server.wait_for_log("refused: already 1 clients"));
    }
    EXPECT_TRUE(server.wait_for_log("disconnected"));
    EXPECT_TRUE(waiting.login(kPassword));  // the place is free again
}

// A client that keeps the link framed but never finishes a message: one byte at a time.
bool drip_until_closed(TestClient& client, const Bytes& bytes, int pause_ms) {
    for (std::uint8_t byte : bytes) {
        if (client.closed_by_server(pause_ms)) {
            return true;
        }
        if (::send(client.transport().sock, &byte, 1, MSG_NOSIGNAL) != 1) {
            return true;
        }
    }
    return false;
}

Bytes header_bytes(FourCC class_code, FourCC kind_code, std::uint32_t sequence,
                   std::uint32_t length, std::uint32_t uncompressed) {
    Bytes header(kHeaderSize, 0);
    store_be32(header.data(), kMessageMagic);
    store_be32(header.data() + 4, class_code);
    store_be32(header.data() + 8, kind_code);
    store_le32(header.data() + 12, sequence);
    store_le32(header.data() + 16, length);
    store_le32(header.data() + 20, uncompressed);
    return header;
}

constexpr std::uint32_t kOtherAddress = 0x7F000002;  // 127.0.0.2, .3, ...

// 127.A.B.1: an address of its own /24 for each number, so no prefix cap is met.
IpAddress fresh_address(int number) {
    return ipv4_address(0x7F000001u + (static_cast<std::uint32_t>(1 + number / 250) << 16) +
                        (static_cast<std::uint32_t>(number % 250) << 8));
}

TEST(ServerVisitors, IdleConnectionsFromManyAddressesDoNotKeepTheRealUserOut) {
    ServerConfig config = quick_config();
    config.max_visitors = 4;
    config.max_visitors_per_address = 2;
    config.log_fold_lines = 100;
    config.hello_grace_ms = 0;  // silent visitors may be pushed out at once
    {
        RunningServer server(config);
        std::vector<std::unique_ptr<TestClient>> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(
                std::make_unique<TestClient>(server.port(), ipv4_address(kOtherAddress + i / 2)));
            ASSERT_TRUE(idle.back()->connected());
        }
        // A third visitor from an address that has two already is closed at once.
        TestClient third(server.port(), ipv4_address(kOtherAddress + 1));
        EXPECT_TRUE(third.closed_by_server());
        EXPECT_TRUE(server.wait_for_log("connections from this address logging in"));
        // The pool is full: the user and the newcomers after it push out silent visitors,
        // never the user, who said hello.
        TestClient user(server.port());
        ASSERT_TRUE(user.hello());
        for (int i = 0; i < 6; ++i) {
            idle.push_back(std::make_unique<TestClient>(server.port(), fresh_address(i)));
            ASSERT_TRUE(idle.back()->connected());
        }
        EXPECT_TRUE(server.wait_for_count("too many connections waiting to log in", 7));
        EXPECT_TRUE(user.login(kPassword));
    }
    // Within their grace, silent newcomers are not pushed out: the next one is refused.
    config.hello_grace_ms = 600000;
    RunningServer server(config);
    std::vector<std::unique_ptr<TestClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<TestClient>(server.port(), fresh_address(i)));
        ASSERT_TRUE(idle.back()->connected());
    }
    TestClient late(server.port(), fresh_address(10));
    EXPECT_TRUE(late.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("refused: 4 connections are logging in"));
    EXPECT_EQ(server.count_log("too many connections waiting"), 0);
}

// Guessers that take a fresh address (and /24) for every connection keep the pool of
// unknown visitors full; a user who logged in before has places and a budget of its own
// and gets in every time, also after a restart, which keeps the known sources.
TEST(ServerVisitors, KnownSourceGetsInWhileFreshAddressGuessersFillThePool) {
    const std::string state = temp_path("server-state");
    std::filesystem::create_directories(state);
    ServerConfig config = quick_config();
    config.max_visitors = 4;
    config.max_known_visitors = 2;
    config.guard.guesses_per_second = 1;
    config.log_fold_lines = 1000;
    config.visitor_log_lines_per_second = 100000;
    config.state_dir = state;
    {
        RunningServer server(config);
        {
            TestClient first_time(server.port());
            ASSERT_TRUE(first_time.hello_and_login(kPassword));
        }
        std::atomic<bool> stop{false};
        std::atomic<int> next{0};
        std::vector<std::thread> guessers;
        for (int t = 0; t < 3; ++t) {
            guessers.emplace_back([&] {
                std::vector<std::unique_ptr<TestClient>> held;
                while (!stop) {
                    auto client =
                        std::make_unique<TestClient>(server.port(), fresh_address(next++));
                    if (client->connected() && client->send(kClassConn, kKindPrev) &&
                        client->send(kClassAuth, kKindAuRq) &&
                        client->send(kClassAuth, kKindResp, Bytes(16, 0))) {
                        held.push_back(std::move(client));
                    }
                    if (held.size() > 4) {
                        held.erase(held.begin());
                    }
                }
            });
        }
        EXPECT_TRUE(server.wait_for_count("too many connections waiting to log in", 20));
        for (int i = 0; i < 3; ++i) {
            TestClient user(server.port());
            EXPECT_TRUE(user.hello_and_login(kPassword)) << "login " << i;
        }
        stop = true;
        for (std::thread& thread : guessers) {
            thread.join();
        }
        EXPECT_GE(server.count_log("connected (known source)"), 3);
    }
    RunningServer restarted(config);
    // Others of the user's /24 are known by their prefix; holding the known places, they
    // give way to the address that logged in itself.
    TestClient neighbour(restarted.port(), ipv4_address(kOtherAddress));
    TestClient other_neighbour(restarted.port(), ipv4_address(kOtherAddress + 1));
    ASSERT_TRUE(neighbour.hello());
    ASSERT_TRUE(other_neighbour.hello());
    EXPECT_EQ(restarted.count_log("connected (known prefix)"), 2);
    TestClient user(restarted.port());
    EXPECT_TRUE(user.hello_and_login(kPassword));
    EXPECT_EQ(restarted.count_log("connected (known source)"), 1);
    EXPECT_TRUE(restarted.wait_for_log("too many connections waiting to log in"));
    std::filesystem::remove_all(state);
}

// The same over IPv6, in a network namespace of the test's own where all of
// 2001:db8::/32 is local: guessers from a fresh /64 each fill the pool while the known
// user gets in; fresh addresses within one /64 are locked out together.
TEST(ServerVisitors, Ipv6GuessersFromManyPrefixesAndOnePrefix) {
    const ChildResult result = run_in_private_network({}, [] {
        std::ofstream nonlocal("/proc/sys/net/ipv6/ip_nonlocal_bind");
        nonlocal << "1\n";
        nonlocal.close();
        if (std::system("ip -6 route add local 2001:db8::/32 dev lo >/dev/null 2>&1") != 0 ||
            !nonlocal) {
            return std::string("skipped: no local IPv6 route in the namespace");
        }
        const auto address = [](const std::string& text) { return *parse_ip_address(text); };
        ServerConfig config = quick_config();
        config.max_visitors = 4;
        config.max_known_visitors = 2;
        config.guard.lockout_failures = 3;
        config.guard.prefix_lockout_failures = 6;
        config.log_fold_lines = 1000;
        config.visitor_log_lines_per_second = 100000;
        RunningServer server(config, {"test"}, address("::"));
        const IpAddress user = address("2001:db8:ffff::1");
        std::string failures;
        {
            TestClient first(server.port(), user);
            if (!first.hello_and_login(kPassword)) {
                return std::string("the user's first login failed");
            }
        }
        std::atomic<bool> stop{false};
        std::atomic<int> next{1};
        std::thread guessing([&] {
            std::vector<std::unique_ptr<TestClient>> held;
            while (!stop) {
                const int n = next++;
                auto client = std::make_unique<TestClient>(
                    server.port(), address("2001:db8:" + std::to_string(n) + "::1"));
                if (client->connected() && client->send(kClassConn, kKindPrev) &&
                    client->send(kClassAuth, kKindAuRq) &&
                    client->send(kClassAuth, kKindResp, Bytes(16, 0))) {
                    held.push_back(std::move(client));
                }
                if (held.size() > 6) {
                    held.erase(held.begin());
                }
            }
        });
        // The guessers have filled the pool a few times over; a slow build (sanitizers, a
        // busy machine) takes longer to get there.
        if (!server.wait_for_count("too many connections waiting to log in", 3, 6 * kPatience)) {
            failures += "the pool never filled; ";
        }
        for (int i = 0; i < 3; ++i) {
            TestClient again(server.port(), user);
            if (!again.hello_and_login(kPassword)) {
                failures += "known login " + std::to_string(i) + " failed; ";
                for (const std::string& line : server.log_lines()) {
                    if (line.find("ffff") != std::string::npos) {
                        failures += line + "\n";
                    }
                }
            }
        }
        stop = true;
        guessing.join();
        // Six addresses of 2001:db8:ab::/64, one wrong answer each: the /64 is locked out.
        for (int i = 1; i <= 6; ++i) {
            TestClient guesser(server.port(), address("2001:db8:ab::" + std::to_string(i)));
            if (!guesser.hello() || guesser.login("guess")) {
                failures += "guesser " + std::to_string(i) + " not denied; ";
            }
        }
        if (!server.wait_for_log("prefix 2001:db8:ab::/64 locked out for")) {
            failures += "no prefix lock-out line; ";
        }
        TestClient seventh(server.port(), address("2001:db8:ab::77"));
        if (!seventh.closed_by_server()) {
            failures += "a new address of the locked /64 was let in; ";
        }
        TestClient elsewhere(server.port(), address("2001:db8:ac::1"));
        if (!elsewhere.hello_and_login(kPassword)) {
            failures += "a first-time user of another /64 did not get in; ";
        }
        return failures;
    });
    if (result.skipped || result.text.rfind("skipped:", 0) == 0) {
        GTEST_SKIP() << result.text;
    }
    EXPECT_FALSE(result.failed) << result.text;
    EXPECT_EQ(result.text, "");
}

// A person takes time: the answer to a challenge has its own long deadline, and the
// pauses before "Deny" count against no deadline, while other steps stay short.
TEST(ServerVisitors, SlowTypistAndMistypingUserGetIn) {
    ServerConfig config = quick_config();
    config.hello_deadline_ms = 300;
    config.login_deadline_ms = 300;
    config.guard.deny_delay_ms = 400;
    RunningServer server(config);
    TestClient typist(server.port());
    ASSERT_TRUE(typist.hello());
    ASSERT_TRUE(typist.send(kClassAuth, kKindAuRq));
    const auto challenge = typist.expect(kClassAuth, kKindChal);
    ASSERT_TRUE(challenge);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // typing
    ASSERT_TRUE(typist.send(
        kClassAuth, kKindResp,
        build_response(auth_response(kPassword, *parse_challenge(challenge->payload)))));
    EXPECT_EQ(typist.next_auth_answer(), kKindGran);

    TestClient mistyping(server.port());
    ASSERT_TRUE(mistyping.hello());
    EXPECT_FALSE(mistyping.login("pa55 wrod"));  // "Deny" after 400 ms
    EXPECT_FALSE(mistyping.login("pa55word"));   // after 800 ms
    EXPECT_TRUE(mistyping.login(kPassword));

    TestClient idle(server.port());
    ASSERT_TRUE(idle.hello());
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("dropped: not logged in within 300 ms"));
}

// Connections that answer and reset at once are dropped without a judged turn or a
// "login denied" line; the guessers' budget is spent first so none could be judged in time.
TEST(ServerVisitors, DeadAnswersAreNeverJudged) {
    ServerConfig config = quick_config();
    config.guard.deny_delay_ms = 0;
    config.guard.guesses_per_second = 0.01;  // no turn comes back during the test
    config.log_fold_lines = 1000;
    RunningServer server(config);
    for (int i = 0; i < 2; ++i) {  // the bucket's two turns
        TestClient guesser(server.port(), fresh_address(i));
        ASSERT_TRUE(guesser.hello());
        EXPECT_FALSE(guesser.login("guess"));
    }
    constexpr int kDead = 8;
    for (int i = 0; i < kDead; ++i) {
        TestClient dead(server.port(), fresh_address(100 + i));
        ASSERT_TRUE(dead.hello());
        ASSERT_TRUE(dead.send(kClassAuth, kKindAuRq));
        ASSERT_TRUE(dead.expect(kClassAuth, kKindChal));
        ASSERT_TRUE(dead.send(kClassAuth, kKindResp, Bytes(16, 0)));
        const linger reset{1, 0};  // the close resets the link
        ::setsockopt(dead.transport().sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_TRUE(server.wait_for_count("disconnected before its answer was judged", kDead));
    EXPECT_EQ(server.count_log("login denied"), 2);
}

TEST(ServerVisitors, ThreadThatCannotStartRefusesThatClientOnly) {
    ServerConfig config = quick_config();
    std::atomic<int> starts{0};
    config.start_thread = [&starts](std::function<void()> body) {
        if (starts++ == 0) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread limit");
        }
        return std::thread(std::move(body));
    };
    RunningServer server(config);
    TestClient refused(server.port());
    ASSERT_TRUE(refused.hello());
    EXPECT_FALSE(refused.login(kPassword));
    EXPECT_TRUE(server.wait_for_log("refused: cannot start a thread for the client: thread limit"));
    TestClient next(server.port());
    EXPECT_TRUE(next.hello_and_login(kPassword));
}

TEST(ServerVisitors, DeadlineCoversAMessageDrippedByteByByte) {
    ServerConfig config = quick_config();
    config.hello_deadline_ms = 600;
    config.login_deadline_ms = 600;
    RunningServer server(config);
    TestClient prompt(server.port());
    ASSERT_TRUE(prompt.hello_and_login(kPassword));

    // Each byte comes well within the socket's receive time-out; the whole hello would
    // take 24 x 200 ms.
    TestClient dripping(server.port());
    EXPECT_TRUE(drip_until_closed(dripping, header_bytes(kClassConn, kKindPrev, 0, 0, 0), 200));
    EXPECT_TRUE(server.wait_for_log("dropped: no hello within 600 ms"));
    // Said hello, then only keep-alives: the deadline holds all the same.
    TestClient chatty(server.port());
    ASSERT_TRUE(chatty.hello());
    bool closed = false;
    const std::uint32_t start = monotonic_ms();
    while (!closed && monotonic_ms() - start < static_cast<std::uint32_t>(kPatience)) {
        closed = !chatty.send(kClassAux, kKindKpAl) || chatty.closed_by_server(100);
    }
    EXPECT_TRUE(closed);
    // The logged-in client is past the deadline too and still served.
    ASSERT_TRUE(prompt.send(kClassVidS, kKindRqLs));
    EXPECT_TRUE(prompt.expect(kClassVidS, kKindList));
}

TEST(ServerVisitors, LargeOrCompressedMessageBeforeTheLoginEndsTheLink) {
    RunningServer server(quick_config());
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes large = header_bytes(kClassAuth, kKindResp, 1, 65, 0);
    large.resize(large.size() + 65, 0);
    Bytes compressed = header_bytes(kClassAuth, kKindResp, 1, 12, 16);
    compressed.resize(compressed.size() + 12, 0);
    const Case cases[] = {{"65-byte response", large}, {"compressed response", compressed}};
    for (const Case& c : cases) {
        TestClient client(server.port());
        ASSERT_TRUE(client.hello());
        ASSERT_EQ(::send(client.transport().sock, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(client.closed_by_server()) << c.what;
    }
    // After the login compressed messages are the client's right, but each inflates to at
    // most what its kind holds: a keep-alive nothing, so one that would inflate to 256 KiB
    // from a few hundred bytes is read past without being inflated, and the link goes on.
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassAux, kKindKpAl));
    ASSERT_TRUE(client.send(kClassAux, kKindKpAl, Bytes(256 * 1024, 0)));
    ASSERT_TRUE(client.send(kClassVidS, kKindRqLs));
    EXPECT_TRUE(client.expect(kClassVidS, kKindList));
    EXPECT_TRUE(server.wait_for_log("ignored a message larger than its kind may hold"));
    EXPECT_EQ(server.count_log("ignored a message"), 1);
}

TEST(ServerGuessing, FailuresPerAddressSurviveReconnectsAndLockItOut) {
    ServerConfig config = quick_config();
    config.guard.lockout_failures = 3;
    config.guard.lockout_ms = 60000;
    RunningServer server(config);
    const IpAddress guesser = ipv4_address(kOtherAddress + 3);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        TestClient client(server.port(), guesser);  // a new link each time
        ASSERT_TRUE(client.hello());
        EXPECT_FALSE(client.login("guess " + std::to_string(attempt)));
        EXPECT_TRUE(server.wait_for_log(std::to_string(attempt) + " of the address)"));
    }
    EXPECT_TRUE(server.wait_for_log("address locked out for 60 s"));
    TestClient locked(server.port(), guesser);
    EXPECT_TRUE(locked.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("refused: address locked out"));
    // The real user, from another address, is not held up by any of it.
    TestClient user(server.port());
    EXPECT_TRUE(user.hello_and_login(kPassword));
}

TEST(ServerGuessing, GuessersTogetherAreJudgedAtTheGlobalRate) {
    ServerConfig config = quick_config();
    config.guard.deny_delay_ms = 0;
    config.guard.guesses_per_second = 4;
    config.guard.lockout_failures = 1000;
    config.max_failures = 1000;
    RunningServer server(config);
    std::atomic<bool> stop{false};
    std::atomic<int> denied{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 6; ++i) {
        guessers.emplace_back([&, i] {
            TestClient client(server.port(), ipv4_address(kOtherAddress + 10 + i));
            if (!client.hello()) {
                return;
            }
            while (!stop) {
                if (!client.send(kClassAuth, kKindAuRq)) {
                    return;
                }
                const auto challenge = client.expect(kClassAuth, kKindChal);
                if (!challenge || !client.send(kClassAuth, kKindResp, Bytes(16, 0)) ||
                    client.next_auth_answer() != kKindDeny) {
                    return;
                }
                ++denied;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int before = denied.load();
    const std::uint32_t start = monotonic_ms();
    TestClient user(server.port());
    EXPECT_TRUE(user.hello_and_login(kPassword));  // goes ahead of every guesser
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int judged = denied.load() - before;
    const double seconds = (monotonic_ms() - start) / 1000.0;
    stop = true;
    for (std::thread& thread : guessers) {
        thread.join();
    }
    // The bucket holds two turns, and each of the six guessers may count one answer
    // judged before `before` was read; a slow machine only judges fewer. (The budget
    // itself is tested with its own clock in server_parts_test.)
    EXPECT_LE(judged, static_cast<int>(4 * seconds) + 2 + 6) << judged << " in " << seconds << " s";
}

TEST(ServerLog, PeerBytesAreEscapedAndFloodsFoldedPerAddress) {
    ServerConfig config = quick_config();
    config.log_fold_lines = 2;
    config.log_fold_window_ms = 600000;  // longer than the test: its end is tested apart
    RunningServer server(config);
    const IpAddress vandal = ipv4_address(kOtherAddress + 20);
    for (int i = 0; i < 6; ++i) {
        TestClient client(server.port(), vandal);
        // A hello whose codes hold a line feed, an escape and a NUL.
        ASSERT_TRUE(client.send(0x0A1B0041, 0x7F80FF5C));
        EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_TRUE(server.wait_for_log("wrong hello \\x0A\\x1B\\x00A/\\x7F\\x80\\xFF\\\\"));
    // Six links made twelve lines ("connected", "wrong hello"), all handled by the time
    // the sixth link was closed; two of each kind are written, the rest only counted (the
    // count comes out when the window ends: server_parts_test, with its own clock).
    EXPECT_EQ(server.count_log(" 127.0.0.22:"), 4);
    for (const std::string& line : server.log_lines()) {
        for (char c : line) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
        }
    }
}

// On a dual-stack server an IPv6 peer is kept apart by its own address, with the same cap
// on visitors, lock-out and folded log lines as an IPv4 one. The window of the folding is
// longer than the test, so what is folded does not depend on how fast the test runs (the
// window's end and its summary are tested with their own clock in server_parts_test).
TEST(ServerVisitors, Ipv6PeerIsCappedLockedOutAndFoldedByItsAddress) {
    if (!has_ipv6_loopback()) {
        GTEST_SKIP() << kNoIpv6Loopback;
    }
    ServerConfig config = quick_config();
    config.max_visitors_per_address = 2;
    config.guard.lockout_failures = 2;
    config.guard.lockout_ms = 60000;
    config.log_fold_lines = 1;
    config.log_fold_window_ms = 600000;
    RunningServer server(config, {"test"}, *parse_ip_address("::"));
    ASSERT_TRUE(server.started());
    TestClient first(server.port(), ipv6_loopback());
    TestClient second(server.port(), ipv6_loopback());
    ASSERT_TRUE(first.hello());
    ASSERT_TRUE(second.hello());
    TestClient third(server.port(), ipv6_loopback());
    EXPECT_TRUE(third.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("[::1]:"));
    EXPECT_TRUE(server.wait_for_log("connections from this address logging in"));
    TestClient user(server.port(), kLoopback);  // IPv4 on the same socket: not capped
    ASSERT_TRUE(user.hello());

    EXPECT_FALSE(first.login("guess 1"));
    EXPECT_FALSE(first.login("guess 2"));
    EXPECT_TRUE(server.wait_for_log("address locked out for 60 s"));
    TestClient locked(server.port(), ipv6_loopback());
    EXPECT_TRUE(locked.closed_by_server());
    EXPECT_TRUE(server.wait_for_log("refused: address locked out"));
    EXPECT_TRUE(user.login(kPassword));
    // Two "connected" lines from ::1: one written, the other folded under the address;
    // the IPv4 user's own line is written beside it.
    int from_ipv6 = 0;
    for (const std::string& line : server.log_lines()) {
        from_ipv6 += line.find(" [::1]:") != std::string::npos &&
                             line.find(": connected") != std::string::npos
                         ? 1
                         : 0;
    }
    EXPECT_EQ(from_ipv6, 1);
    EXPECT_EQ(server.count_log(" 127.0.0.1:"), 2);  // connected, login granted
}

TEST(ServerAux, KeepAliveProcessorLoadAndMessageAfterLogin) {
    ServerConfig config = quick_config();
    config.keepalive_interval_ms = 100;
    config.cpu_interval_ms = 100;
    config.message = "Welcome to the lab camera";
    RunningServer server(config);
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    const auto text = client.expect(kClassAux, kKindMsg);
    ASSERT_TRUE(text);
    EXPECT_EQ(parse_text(text->payload), "Welcome to the lab camera");
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(client.expect(kClassAux, kKindKpAl));
    }
    const auto load = client.expect(kClassAux, kKindCpu);
    ASSERT_TRUE(load);
    const auto percent = parse_processor_load(load->payload);
    ASSERT_TRUE(percent);
    EXPECT_GE(*percent, 0);
    EXPECT_LE(*percent, 100);
}

// The server's own texts and names are UTF-8 inside and go out in the clients' code page;
// a character the code page lacks goes out as "?".
TEST(ServerAux, TextsAndDeviceNamesGoOutInTheCodePage) {
    struct Case {
        const char* code_page;
        std::string message;
        std::string message_bytes;
        std::string output_bytes;  // the name of the wav: output, "WAV <file name>"
    };
    const Case cases[] = {
        {"WINDOWS-1252", "Bienvenue au caf\xC3\xA9 \xE2\x82\xAC", "Bienvenue au caf\xE9 \x80",
         "WAV B\xFCro.wav"},
        {"WINDOWS-1252", "\xC5\x81\xC3\xB3\x64\xC5\xBA",
         "?\xF3"
         "d?",
         "WAV B\xFCro.wav"},
        {"CP1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xCF\xF0\xE8\xE2\xE5\xF2",
         "WAV B?ro.wav"},
    };
    for (const Case& c : cases) {
        ServerConfig config = quick_config();
        config.code_page = CodePage::named(c.code_page).value();
        config.message = c.message;
        config.audio_out = "wav:/tmp/B\xC3\xBCro.wav";  // named only: nothing is written
        RunningServer server(config);
        TestClient client(server.port());
        ASSERT_TRUE(client.hello_and_login(kPassword));
        const auto text = client.expect(kClassAux, kKindMsg);
        ASSERT_TRUE(text);
        EXPECT_EQ(parse_text(text->payload), c.message_bytes) << c.code_page;
        ASSERT_TRUE(client.send(kClassATxS, kKindDsRq));
        const auto devices = client.expect(kClassATxS, kKindDevs);
        ASSERT_TRUE(devices);
        EXPECT_EQ(parse_output_device_list(devices->payload),
                  std::vector<std::string>{c.output_bytes})
            << c.code_page;
    }
}

TEST(ServerLogin, PasswordIsCheckedOverItsCodePageBytes) {
    ServerConfig config = quick_config();
    config.password = "p\xE4ssw\xF6rd";  // as read from the password file, Windows-1252
    RunningServer server(config);
    TestClient client(server.port());
    ASSERT_TRUE(client.hello());
    EXPECT_FALSE(client.login("p\xC3\xA4ssw\xC3\xB6rd")) << "UTF-8 bytes are another password";
    EXPECT_TRUE(client.login("p\xE4ssw\xF6rd"));
}

TEST(ServerAux, SilentClientIsDroppedAndATalkingOneIsNot) {
    ServerConfig config = quick_config();
    config.silence_limit_ms = 3000;
    RunningServer server(config);
    TestClient silent(server.port());
    ASSERT_TRUE(silent.hello_and_login(kPassword));
    TestClient talking(server.port());
    ASSERT_TRUE(talking.hello_and_login(kPassword));
    // The talking client sends a keep-alive every 100 ms until the silent one is dropped,
    // and for as long as the limit after that.
    bool silent_closed = false;
    for (int i = 0; i < 600 && !silent_closed; ++i) {
        ASSERT_TRUE(talking.send(kClassAux, kKindKpAl));
        silent_closed = silent.closed_by_server(100);
    }
    EXPECT_TRUE(silent_closed);
    EXPECT_TRUE(server.wait_for_log("dropped: silent"));
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(talking.send(kClassAux, kKindKpAl));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(talking.send(kClassVidS, kKindRqLs));
    EXPECT_TRUE(talking.expect(kClassVidS, kKindList));
}

// Counts the upward zero crossings of a sound to estimate its frequency.
double frequency_of(const std::vector<std::int16_t>& samples, int sample_rate) {
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            ++crossings;
        }
    }
    return static_cast<double>(crossings) * sample_rate / static_cast<double>(samples.size());
}

TEST(ServerSound, ToneArrivesAsAdpcmThatDecodesToItsFrequency) {
    struct Case {
        int rate;
        int channels;
    };
    const Case cases[] = {{11025, 1}, {22050, 2}};
    for (const Case& c : cases) {
        ServerConfig config = quick_config();
        config.audio_in = "tone";
        RunningServer server(config);
        TestClient client(server.port());
        ASSERT_TRUE(client.hello_and_login(kPassword));
        ASSERT_TRUE(client.send(kClassARxS, kKindDsRq));
        const auto devices = client.expect(kClassARxS, kKindDevs);
        ASSERT_TRUE(devices);
        EXPECT_EQ(parse_input_device_list(devices->payload),
                  std::vector<std::string>{"Tone 440 Hz"});

        ASSERT_TRUE(
            client.send(kClassARxS, kKindOpen, build_stream_request({-1, c.rate, c.channels})));
        const auto start = client.expect(kClassARxS, kKindBgin);
        ASSERT_TRUE(start);
        const auto params = parse_stream_start(start->payload);
        ASSERT_TRUE(params);
        EXPECT_EQ(params->sample_rate, c.rate);
        EXPECT_EQ(params->channels, c.channels);

        AdpcmState state;
        std::vector<std::int16_t> left;
        while (left.size() < static_cast<std::size_t>(c.rate / 2)) {
            const auto block = client.expect(kClassARxS, kKindData);
            ASSERT_TRUE(block);
            EXPECT_EQ(block->payload.size(),
                      static_cast<std::size_t>(audio_block_frames(c.rate)) * c.channels / 2);
            std::vector<std::int16_t> pcm(block->payload.size() * 2);
            adpcm_decode(c.channels, block->payload.data(), block->payload_length(), state,
                         pcm.data());
            for (std::size_t i = 0; i < pcm.size(); i += c.channels) {
                left.push_back(pcm[i]);
            }
        }
        EXPECT_NEAR(frequency_of(left, c.rate), kToneFrequency, 15.0) << c.rate;
        ASSERT_TRUE(client.send(kClassARxS, kKindClos));
        EXPECT_TRUE(client.expect(kClassARxS, kKindEnd));
        EXPECT_TRUE(server.wait_for_log("sound to client stopped"));
    }
}

TEST(ServerSound, NoInputRefusesWithAnErrorText) {
    RunningServer server(quick_config());  // audio_in "none"
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassARxS, kKindDsRq));
    const auto devices = client.expect(kClassARxS, kKindDevs);
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->payload.empty());
    ASSERT_TRUE(client.send(kClassARxS, kKindOpen, build_stream_request({-1, 11025, 1})));
    EXPECT_TRUE(client.expect(kClassAux, kKindErr));
}

// The files in `folder`, sorted by name.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ServerSound, ClientSoundLandsInTheWavFile) {
    const std::string folder = temp_path("server-out");
    std::filesystem::create_directories(folder);
    ServerConfig config = quick_config();
    config.audio_out = "wav:" + folder + "/out.wav";
    RunningServer server(config);
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassATxS, kKindDsRq));
    const auto devices = client.expect(kClassATxS, kKindDevs);
    ASSERT_TRUE(devices);
    ASSERT_EQ(parse_output_device_list(devices->payload).size(), 1u);

    ASSERT_TRUE(client.send(kClassATxS, kKindOpen, build_stream_request({-1, 22050, 1})));
    const auto start = client.expect(kClassATxS, kKindBgin);
    ASSERT_TRUE(start);
    EXPECT_EQ(parse_stream_start(start->payload)->sample_rate, 22050);

    // A second client cannot open the same file while the first writes it.
    TestClient other(server.port());
    ASSERT_TRUE(other.hello_and_login(kPassword));
    ASSERT_TRUE(other.send(kClassATxS, kKindOpen, build_stream_request({-1, 22050, 1})));
    EXPECT_TRUE(other.expect(kClassAux, kKindErr));

    // Ten blocks of a tone, coded as the client codes them; what the server plays must be
    // exactly what a decoder starting from zero makes of them.
    AdpcmState encoder;
    AdpcmState decoder;
    double phase = 0;
    std::vector<std::int16_t> expected;
    for (int block = 0; block < 10; ++block) {
        std::vector<std::int16_t> pcm;
        generate_tone(22050, 1, 440.0, phase, 1410, pcm);
        Bytes adpcm(pcm.size() / 2);
        adpcm_encode(1, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2), encoder,
                     adpcm.data());
        ASSERT_TRUE(client.send(kClassATxS, kKindData, adpcm));
        std::vector<std::int16_t> decoded(adpcm.size() * 2);
        adpcm_decode(1, adpcm.data(), static_cast<std::uint32_t>(adpcm.size()), decoder,
                     decoded.data());
        expected.insert(expected.end(), decoded.begin(), decoded.end());
    }
    ASSERT_TRUE(client.send(kClassATxS, kKindClos));
    ASSERT_TRUE(client.expect(kClassATxS, kKindEnd));

    const std::vector<std::string> first = files_in(folder);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("/out-"), std::string::npos) << first[0];
    EXPECT_EQ(first[0].substr(first[0].size() - 5), "Z.wav") << first[0];
    SoundFormat format;
    std::vector<std::uint8_t> written;
    std::string error;
    ASSERT_TRUE(read_sound_file(first[0], {}, format, written, &error)) << error;
    EXPECT_EQ(format.sample_rate, 22050u);
    EXPECT_EQ(format.channels, 1);
    ASSERT_EQ(written.size(), expected.size() * 2);
    EXPECT_EQ(std::memcmp(written.data(), expected.data(), written.size()), 0);

    // Once closed, the output is free for the other client, whose stream gets a file of
    // its own: the first recording stays as it was.
    ASSERT_TRUE(other.send(kClassATxS, kKindOpen, build_stream_request({-1, 11025, 2})));
    EXPECT_TRUE(other.expect(kClassATxS, kKindBgin));
    ASSERT_TRUE(other.send(kClassATxS, kKindData, Bytes(700, 0x11)));
    ASSERT_TRUE(other.send(kClassATxS, kKindClos));
    ASSERT_TRUE(other.expect(kClassATxS, kKindEnd));
    const std::vector<std::string> both = files_in(folder);
    ASSERT_EQ(both.size(), 2u);
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(read_sound_file(first[0], {}, format, again, &error)) << error;
    EXPECT_EQ(again, written);
    const std::string& second = both[0] == first[0] ? both[1] : both[0];
    ASSERT_TRUE(read_sound_file(second, {}, format, again, &error)) << error;
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(again.size(), 700u * 2 * 2);
    std::filesystem::remove_all(folder);
}

// A sound file at a rate and channel count no stream uses reaches the client converted to
// the stream's, its pitch unchanged.
TEST(ServerSound, SoundFileIsConvertedToTheStreamFormat) {
    const std::string path = temp_path("server-in") + ".flac";
    std::vector<std::int16_t> pcm;
    double phase = 0;
    generate_tone(48000, 2, 1000.0, phase, 48000, pcm);  // one second, looped
    ASSERT_TRUE(write_sound_file(path, {48000, 2},
                                 reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2,
                                 nullptr));
    ServerConfig config = quick_config();
    config.audio_in = "file:" + path;
    RunningServer server(config);
    TestClient client(server.port());
    ASSERT_TRUE(client.hello_and_login(kPassword));
    ASSERT_TRUE(client.send(kClassARxS, kKindDsRq));
    const auto devices = client.expect(kClassARxS, kKindDevs);
    ASSERT_TRUE(devices);
    const std::vector<std::string> names = parse_input_device_list(devices->payload);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("File server-in", 0), 0u) << names[0];
    ASSERT_TRUE(client.send(kClassARxS, kKindOpen, build_stream_request({-1, 11025, 1})));
    const auto start = client.expect(kClassARxS, kKindBgin);
    ASSERT_TRUE(start);
    EXPECT_EQ(parse_stream_start(start->payload)->sample_rate, 11025);
    EXPECT_EQ(parse_stream_start(start->payload)->channels, 1);
    AdpcmState state;
    std::vector<std::int16_t> heard;
    while (heard.size() < 11025u * 3 / 2) {  // across the loop's seam
        const auto block = client.expect(kClassARxS, kKindData);
        ASSERT_TRUE(block);
        std::vector<std::int16_t> decoded(block->payload.size() * 2);
        adpcm_decode(1, block->payload.data(), block->payload_length(), state, decoded.data());
        heard.insert(heard.end(), decoded.begin(), decoded.end());
    }
    EXPECT_NEAR(frequency_of(heard, 11025), 1000.0, 20.0);
    std::filesystem::remove(path);
}

// The file sink takes sound at the pace of real time and up to its size limit; a client
// beyond either has its stream ended with an error text, and the link goes on.
TEST(ServerSound, FileSinkEndsAStreamThatOutrunsTheClockOrTheLimit) {
    struct Case {
        const char* what;
        std::uint64_t limit;
        int blocks;  // of 64 ms, all sent at once
        const char* reason;
        std::size_t most_written;  // bytes of sound in the file at most
    };
    const Case cases[] = {
        // 20 s of sound in a second: refused once it runs kSinkLeadMs ahead.
        {"faster than real time", 0, 20 * 1000 / 64, "faster than real time",
         static_cast<std::size_t>(22050 * 2 * (kSinkLeadMs + 2000) / 1000)},
        {"over the size limit", 30000, 20, "limit of 30000 bytes", 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = temp_path("server-capped");
        std::filesystem::create_directories(folder);
        ServerConfig config = quick_config();
        config.audio_out = "wav:" + folder + "/capped.wav";
        config.audio_out_limit = c.limit;
        RunningServer server(config);
        TestClient client(server.port());
        ASSERT_TRUE(client.hello_and_login(kPassword));
        ASSERT_TRUE(client.send(kClassATxS, kKindOpen, build_stream_request({-1, 22050, 1})));
        ASSERT_TRUE(client.expect(kClassATxS, kKindBgin));
        const Bytes block(22050 * 64 / 1000 / 2, 0x17);  // 64 ms of coded sound
        for (int i = 0; i < c.blocks; ++i) {
            ASSERT_TRUE(client.send(kClassATxS, kKindData, block));
        }
        const auto error = client.expect(kClassAux, kKindErr);
        ASSERT_TRUE(error);
        const std::string text(error->payload.begin(), error->payload.end());
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_TRUE(client.expect(kClassATxS, kKindEnd));
        EXPECT_TRUE(server.wait_for_log("sound from client ended"));
        // The file is complete and holds no more than allowed.
        SoundFormat format;
        std::vector<std::uint8_t> written;
        std::string read_error;
        const std::vector<std::string> files = files_in(folder);
        ASSERT_EQ(files.size(), 1u);
        ASSERT_TRUE(read_sound_file(files[0], {}, format, written, &read_error)) << read_error;
        EXPECT_GT(written.size(), 0u);
        EXPECT_LE(written.size(), c.most_written);
        // The link is still served.
        ASSERT_TRUE(client.send(kClassATxS, kKindDsRq));
        EXPECT_TRUE(client.expect(kClassATxS, kKindDevs));
        std::filesystem::remove_all(folder);
    }
}

TEST(ServerStop, StopEndsEveryClient) {
    auto server = std::make_unique<RunningServer>(quick_config());
    TestClient streaming(server->port());
    ASSERT_TRUE(streaming.hello_and_login(kPassword));
    ASSERT_TRUE(streaming.send(kClassVidS, kKindConn, build_device_index(0)));
    ASSERT_TRUE(streaming.send(kClassVidS, kKindStrt, start_request(160, 120)));
    ASSERT_TRUE(streaming.expect(kClassVidS, kKindFram));
    TestClient waiting(server->port());  // connected, never says hello
    server.reset();                      // stop() and join
    EXPECT_TRUE(streaming.closed_by_server());
    EXPECT_TRUE(waiting.closed_by_server());
}

}  // namespace
}  // namespace vantik::testing
