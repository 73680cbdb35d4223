// The V4L2 camera source against scripted cameras (fake_camera.h), on its own and served
// to clients over loopback: formats, sizes, a busy device and a camera unplugged mid-stream.
#include <gtest/gtest.h>

#include "core/codecs/jpeg_frame.h"
#include "fake_camera.h"
#include "server_fixture.h"

namespace vantik::testing {
namespace {

// The same password goes into the server config and into every hello_and_login call, so login only
// succeeds while the two agree.
constexpr char kPassword[] = "camera";
constexpr char kDevice[] = "/dev/video7";

ServerConfig quick_config() {
    ServerConfig config;
    config.password = kPassword;
    config.cpu_interval_ms = 0;
    return config;
}

// The script gives a name, the offered pixel formats, the offered sizes and a busy flag. The first
// size, 640x480, is the one current_size reports before any streaming.
FakeCamera::Script mjpeg_camera() {
    return {"MJPEG cam", {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}, {{640, 480}, {320, 240}}, false};
}

// It offers YUYV only, so a source built on it must encode. The second test asks for 150x100 from
// this camera and expects 160x120.
FakeCamera::Script yuyv_camera() {
    return {"YUYV cam", {V4L2_PIX_FMT_YUYV}, {{320, 240}, {160, 120}}, false};
}

// The passthrough flag travels as 1 or 0 in the first field. The requested width and height go
// into the format unchanged.
Bytes start_request(int width, int height, bool passthrough) {
    return build_video_format({passthrough ? 1 : 0, 0x47504A4D, 24, width, height});
}

// Returns nullopt when the GetF request cannot be sent or no Fmt reply arrives; otherwise it
// returns whatever parse_video_format makes of the reply's payload.
std::optional<VideoFormat> current_format(TestClient& client) {
    if (!client.send(kClassVidS, kKindGetF)) {
        return std::nullopt;
    }
    const auto answer = client.expect(kClassVidS, kKindFmt);
    return answer ? parse_video_format(answer->payload) : std::nullopt;
}

TEST(V4l2Source, OpeningChecksTheCameraAndLearnsItsSize) {
    struct Case {
        const char* what;
        FakeCamera::Script script;
        const char* name;   // the device list entry; empty: refused
        FrameSize size;     // known before streaming
        const char* error;  // part of the reason when refused
    };
    // An empty name marks a case in which make_v4l2_source must refuse the camera and return null.
    const Case cases[] = {
        {"MJPEG camera", mjpeg_camera(), "MJPEG cam (/dev/video7)", {640, 480}, ""},
        {"YUYV camera", yuyv_camera(), "YUYV cam (/dev/video7)", {320, 240}, ""},
        {"neither MJPEG nor YUYV",
         {"H264 cam", {V4L2_PIX_FMT_H264}, {{1920, 1080}}, false},
         "",
         {},
         "offers neither MJPEG nor YUYV"},
        {"busy", {"Busy cam", {V4L2_PIX_FMT_MJPEG}, {{640, 480}}, true}, "", {}, "busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The test keeps its own shared_ptr so it can still inspect the camera after the source is
        // gone.
        auto camera = std::make_shared<FakeCamera>(c.script);
        std::string error;
        {
            // The inner scope destroys the source before released() is checked. A refused camera
            // must also be released, even though no source was returned.
            auto source = make_v4l2_source(kDevice, camera, error);
            if (*c.name == '\0') {
                EXPECT_EQ(source, nullptr);
                // Every refusal message must name the device path as well as the reason.
                EXPECT_NE(error.find(kDevice), std::string::npos) << error;
                EXPECT_NE(error.find(c.error), std::string::npos) << error;
            } else {
                ASSERT_NE(source, nullptr) << error;
                EXPECT_EQ(source->name(), c.name);
                EXPECT_EQ(source->current_size(), c.size);
            }
        }
        EXPECT_TRUE(camera->released());
        // An empty fault list means the fake camera recorded no misuse during the case.
        EXPECT_EQ(camera->faults(), std::vector<std::string>{});
    }
}

// Each kind of camera streams to a client: MJPEG pictures pass through byte for byte, YUYV
// ones are encoded at the offered size nearest the one asked for.
TEST(V4l2Source, CamerasStreamToAClient) {
    struct Case {
        const char* what;
        FakeCamera::Script script;
        bool passthrough;
        FrameSize asked;
        FrameSize delivered;
    };
    // For the YUYV case, 150x100 is nearer to 160x120 than to 320x240, so 160x120 is the expected
    // delivered size.
    const Case cases[] = {
        {"MJPEG passed through", mjpeg_camera(), true, {320, 240}, {320, 240}},
        {"YUYV encoded", yuyv_camera(), false, {150, 100}, {160, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto camera = std::make_shared<FakeCamera>(c.script);
        {
            std::string error;
            auto source = make_v4l2_source(kDevice, camera, error);
            ASSERT_NE(source, nullptr) << error;
            // The server takes ownership of the source. Server, client and source all end at the
            // closing brace, before the camera is checked.
            RunningServer server(quick_config(), std::move(source));
            TestClient client(server.port());
            ASSERT_TRUE(client.hello_and_login(kPassword));
            // Device index 0 picks the only source, and this must happen before Strt.
            ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
            ASSERT_TRUE(client.send(kClassVidS, kKindStrt,
                                    start_request(c.asked.width, c.asked.height, c.passthrough)));
            // Bgin has to come before any Fram message.
            ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
            for (int i = 0; i < 5; ++i) {
                const auto frame = client.expect(kClassVidS, kKindFram);
                ASSERT_TRUE(frame);
                std::int32_t width = 0;
                std::int32_t height = 0;
                // Each frame must decode as a JPEG; the size read from its header is what gets
                // compared.
                ASSERT_TRUE(
                    decode_jpeg_frame(frame->payload.data(), frame->payload.size(), width, height));
                EXPECT_EQ(FrameSize(width, height), c.delivered);
                if (c.passthrough) {
                    // In passthrough, every frame's payload must match the fake camera's JPEG
                    // exactly.
                    EXPECT_EQ(frame->payload, camera->jpeg());
                }
            }
            // Once streaming, GetF reports the delivered size rather than the requested one.
            const std::optional<VideoFormat> format = current_format(client);
            ASSERT_TRUE(format);
            EXPECT_EQ(FrameSize(format->width, format->height), c.delivered);
        }
        EXPECT_TRUE(camera->released());
        EXPECT_EQ(camera->faults(), std::vector<std::string>{});
    }
}

// Unplugged mid-stream, the camera's stream ends with "End " and an error text; the server
// serves on, and once the camera is back (and no longer busy) a new Start streams again.
TEST(V4l2Source, UnpluggedCameraEndsTheStreamAndCanBeOpenedAgain) {
    auto camera = std::make_shared<FakeCamera>(mjpeg_camera());
    {
        std::string error;
        auto source = make_v4l2_source(kDevice, camera, error);
        ASSERT_NE(source, nullptr) << error;
        RunningServer server(quick_config(), std::move(source));
        TestClient client(server.port());
        ASSERT_TRUE(client.hello_and_login(kPassword));
        ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
        ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(640, 480, true)));
        // Waiting for one frame ensures the unplug happens mid-stream.
        ASSERT_TRUE(client.expect(kClassVidS, kKindFram));

        camera->unplug();
        ASSERT_TRUE(client.expect(kClassVidS, kKindEnd));
        // The End message is followed by an Aux Err text that names the device and the system's
        // "No such device" reason.
        const auto text = client.expect(kClassAux, kKindErr);
        ASSERT_TRUE(text);
        const std::string reason(text->payload.begin(), text->payload.end());
        EXPECT_NE(reason.find(kDevice), std::string::npos) << reason;
        EXPECT_NE(reason.find("No such device"), std::string::npos) << reason;
        // The log line shows that the server itself noticed the end of the stream.
        EXPECT_TRUE(server.wait_for_log("video ended"));

        // Still unplugged: a new Start ends at once, with the reason.
        ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(640, 480, true)));
        // While the camera is still unplugged, a Start still gets Bgin, then End immediately, and
        // the error text contains "cannot open".
        ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
        ASSERT_TRUE(client.expect(kClassVidS, kKindEnd));
        const auto still_gone = client.expect(kClassAux, kKindErr);
        ASSERT_TRUE(still_gone);
        EXPECT_NE(
            std::string(still_gone->payload.begin(), still_gone->payload.end()).find("cannot open"),
            std::string::npos);

        // The server serves on: another client logs in and lists the devices.
        TestClient other(server.port());
        // A second client shows that the server survived the unplug and still answers.
        ASSERT_TRUE(other.hello_and_login(kPassword));
        ASSERT_TRUE(other.send(kClassVidS, kKindRqLs));
        EXPECT_TRUE(other.expect(kClassVidS, kKindList));

        camera->plug_in();
        // The open count is recorded after plug_in, so the restart must add exactly one open.
        const int opens = camera->opens();
        ASSERT_TRUE(client.send(kClassVidS, kKindStrt, start_request(640, 480, true)));
        ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));
        for (int i = 0; i < 3; ++i) {
            const auto frame = client.expect(kClassVidS, kKindFram);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->payload, camera->jpeg());
        }
        EXPECT_EQ(camera->opens(), opens + 1);
    }
    // Once the server and source are gone, the camera must be released even after the failed
    // reopen.
    EXPECT_TRUE(camera->released());
    EXPECT_EQ(camera->faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantik::testing
