// The connection engine against a scripted server that misbehaves: links that break in
// the middle of a message, bytes that lie about themselves, a server that falls silent.
// Each fault is reported once as a lost connection or dropped quietly, and the engine
// goes on serving or closes cleanly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "connection/recording_view.h"
#include "connection/scripted_peer.h"
#include "core/audio/memory_backend.h"
#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "core/connection/connection.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"
#include "faults/faults_support.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::RecordingView;
using testing::ScriptedPeer;
using testing::ViewEvent;
using Bytes = std::vector<std::uint8_t>;

Bytes jpeg_of_size(int width, int height) {
    Bytes rgb(static_cast<std::size_t>(width * height * 3), 0x40);
    return encode_jpeg_rgb(rgb.data(), width, height, 75);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes zlib_of(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(size);
    return out;
}

// One engine logged in to one scripted server, on a clock the test moves.
struct Session {
    Session(MemoryAudioBackend& audio, std::atomic<int>& active) {
        ContactFields fields;
        fields.name = "Lab";
        fields.host = "127.0.0.1";
        fields.port = peer.port();
        ConnectionOptions options;
        options.ticks = [this] { return clock.load(); };
        options.handshake_timeout_ms = 5000;
        handle = start_connection(std::make_shared<Contact>(fields), view, audio, active,
                                  std::move(options));
    }
    ~Session() {
        if (!handle.ended()) {
            handle.post(ClientWindowCloseCommand{});
            peer.close();
            EXPECT_TRUE(handle.wait_ended(20s));
        }
    }

    // Login, the client window's requests and its first keep-alive.
    bool open() {
        return peer.accept() && peer.login() && view->wait("client_window") &&
               peer.expect(kClassVidS, kKindRqLs) && peer.expect(kClassARxS, kKindDsRq) &&
               peer.expect(kClassATxS, kKindDsRq) && peer.expect(kClassAux, kKindKpAl);
    }

    bool open_video_window() {
        peer.send(kClassVidS, kKindList, build_video_device_list(std::vector<std::string>{"cam"}));
        handle.post(OpenVideoDeviceCommand{0});
        if (!peer.expect(kClassVidS, kKindConn)) {
            return false;
        }
        peer.send(kClassVidS, kKindConn);
        return view->wait("video_window_open") && peer.expect(kClassVidS, kKindGetF);
    }

    // True once the loop has handled everything the peer sent before.
    bool sync() {
        const std::int32_t value = 1000 + syncs++;
        return peer.send(kClassAux, kKindCpu, build_processor_load(value)) &&
               view->wait_match([value](const ViewEvent& event) {
                   return event.name == "remote_cpu" && event.value == value;
               });
    }

    // The header of the next message the peer would send, claiming what it is told.
    Bytes next_header(FourCC class_code, FourCC kind_code, std::uint32_t payload_length,
                      std::uint32_t uncompressed_length = 0) {
        return testing::raw_header(class_code, kind_code, peer.transport().send_sequence,
                                   payload_length, uncompressed_length);
    }

    std::int32_t syncs = 0;
    std::atomic<std::uint32_t> clock{5'000'000};
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
    ScriptedPeer peer;
    ConnectionHandle handle;
};

class EngineFaults : public ::testing::Test {
protected:
    EngineFaults() { audio_.set_output_auto_complete(true); }
    void TearDown() override { EXPECT_EQ(active_.load(), 0); }

    MemoryAudioBackend audio_;
    std::atomic<int> active_{0};
};

// A link that breaks inside a message, or a message the framing must refuse, is one lost
// connection: nothing of it reaches the view, nothing after it is read, and the client
// window still closes.
TEST_F(EngineFaults, BrokenMessagesAreOneLostConnection) {
    struct Case {
        const char* name;
        std::function<Bytes(Session&)> bytes;
        bool peer_closes;  // false: the link stays open, so the refusal alone must tell
    };
    const Bytes frame = jpeg_of_size(64, 48);
    const Bytes text(4000, 'x');
    const Bytes packed = zlib_of(text);
    const auto size = [](const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); };
    const Case cases[] = {
        {"dies mid-header",
         [](Session& s) {
             Bytes header = s.next_header(kClassVidS, kKindFram, 5000);
             header.resize(10);
             return header;
         },
         true},
        {"dies mid-payload",
         [&](Session& s) {
             Bytes bytes = s.next_header(kClassVidS, kKindFram, size(frame));
             bytes.insert(bytes.end(), frame.begin(), frame.begin() + frame.size() / 2);
             return bytes;
         },
         true},
        {"corrupt zlib",
         [](Session& s) {
             return concat(s.next_header(kClassAux, kKindMsg, 100, 1000), Bytes(100, 0xA5));
         },
         false},
        {"zlib stream cut short",
         [&](Session& s) {
             const Bytes cut(packed.begin(), packed.end() - 6);
             return concat(s.next_header(kClassAux, kKindMsg, size(cut), size(text)), cut);
         },
         false},
        {"zlib inflating beyond its stated size",
         [&](Session& s) {
             return concat(s.next_header(kClassAux, kKindMsg, size(packed), size(text) / 2),
                           packed);
         },
         false},
        {"sequence gap",
         [](Session& s) {
             return testing::raw_header(kClassAux, kKindKpAl, s.peer.transport().send_sequence + 1,
                                        0);
         },
         false},
        {"sequence repeated",
         [](Session& s) {
             return testing::raw_header(kClassAux, kKindKpAl, s.peer.transport().send_sequence - 1,
                                        0);
         },
         false},
        {"payload above the cap",
         [](Session& s) { return s.next_header(kClassVidS, kKindFram, kMaxPayload + 1); }, false},
        {"payload of 4 GiB",
         [](Session& s) { return s.next_header(kClassVidS, kKindFram, 0xFFFFFFFFu); }, false},
        {"inflated size above the cap",
         [](Session& s) {
             return concat(s.next_header(kClassVidS, kKindFram, 16, kMaxPayload + 1), Bytes(16, 0));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(audio_, active_);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.open_video_window());
        ASSERT_TRUE(s.peer.send_raw(c.bytes(s)));
        if (c.peer_closes) {
            s.peer.close();
        } else {
            // Whatever follows must stay unread.
            s.peer.send(kClassVidS, kKindFram, frame);
            s.peer.send_text(kClassAux, kKindMsg, "after");
        }
        ASSERT_TRUE(s.view->wait("lost"));
        s.clock += 200000;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(s.view->count("lost"), 1);
        EXPECT_EQ(s.view->count("video_frame"), 0);
        EXPECT_EQ(s.view->count("server_message"), 0);
        s.handle.post(ClientWindowCloseCommand{});
        ASSERT_TRUE(s.handle.wait_ended(20s));
        EXPECT_EQ(s.view->count("ended"), 1);
    }
}

// Only the server's keep-alive proves the link alive: a server that keeps streaming but
// never sends one is lost once, just after the limit, and nothing is read after that.
TEST_F(EngineFaults, StreamingWithoutKeepAliveIsLostOnceAfterTheLimit) {
    Session s(audio_, active_);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.open_video_window());
    s.peer.skip_keepalives = true;
    const Bytes frame = jpeg_of_size(32, 32);
    for (int step = 0; step < 9; ++step) {
        s.clock += 10000;
        s.peer.send(kClassVidS, kKindFram, frame);
        ASSERT_TRUE(s.sync());
    }
    EXPECT_EQ(s.view->count("lost"), 0);  // 90000 ms exactly: still alive
    EXPECT_EQ(s.view->count("video_frame"), 9);
    s.clock += 1;
    ASSERT_TRUE(s.view->wait("lost"));
    s.peer.send(kClassVidS, kKindFram, frame);
    s.peer.send(kClassAux, kKindKpAl);  // too late
    s.clock += 100000;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.view->count("lost"), 1);
    EXPECT_EQ(s.view->count("video_frame"), 9);
}

// A server that stops in the middle of a frame leaves the loop waiting for the rest of
// it; closing the client window ends the connection at once, and that is no lost link.
TEST_F(EngineFaults, WindowCloseEndsAWaitForTheRestOfAMessage) {
    Session s(audio_, active_);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.sync());
    ASSERT_TRUE(s.peer.send_raw(concat(s.next_header(kClassVidS, kKindFram, 5000), Bytes(100, 0))));
    std::this_thread::sleep_for(300ms);  // the loop is inside the frame's receive by now
    s.handle.post(ClientWindowCloseCommand{});
    // The rest never comes: without the close the wait would last the whole 90 s message
    // limit, so an end within this generous bound is the close's doing.
    ASSERT_TRUE(s.handle.wait_ended(30s));
    EXPECT_EQ(s.view->count("lost"), 0);
}

// The lying JPEG is a sound picture but for its size: at a small claimed size it decodes.
TEST(LyingJpeg, DecodesAtAnHonestSizeAndIsRefusedAtAHugeOne) {
    std::int32_t width = 0;
    std::int32_t height = 0;
    const Bytes honest = testing::jpeg_claiming(16, 8);
    ASSERT_EQ(honest.size(), 200u);
    EXPECT_TRUE(decode_jpeg_frame(honest.data(), honest.size(), width, height));
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 8);
    const Bytes huge = testing::jpeg_claiming(60000, 60000);
    EXPECT_FALSE(decode_jpeg_frame(huge.data(), huge.size(), width, height));
    EXPECT_EQ(width, 16);
}

// Lying payloads are dropped one by one and the engine keeps serving the same link.
TEST_F(EngineFaults, LyingPayloadsAreDroppedAndTheLinkGoesOn) {
    Session s(audio_, active_);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.open_video_window());
    struct Case {
        const char* name;
        FourCC class_code;
        FourCC kind_code;
        Bytes payload;
    };
    const Case cases[] = {
        {"200-byte JPEG claiming 60000 x 60000", kClassVidS, kKindFram,
         testing::jpeg_claiming(60000, 60000)},
        {"JPEG claiming 65535 x 1", kClassVidS, kKindFram, testing::jpeg_claiming(65535, 1)},
        {"JPEG header only", kClassVidS, kKindFram, Bytes{0xFF, 0xD8, 0xFF}},
        {"empty frame", kClassVidS, kKindFram, {}},
        {"receive Bgin of 5 bytes", kClassARxS, kKindBgin, Bytes{'B', 'g', 'i', 'n', 0}},
        {"send Bgin of 5 bytes", kClassATxS, kKindBgin, Bytes{'B', 'g', 'i', 'n', 0}},
        {"receive data without a stream", kClassARxS, kKindData, Bytes(7, 0x77)},
        {"format of 19 bytes", kClassVidS, kKindFmt, Bytes(19, 1)},
        {"server text of 8 KiB", kClassAux, kKindErr, Bytes(kMaxServerSmallPayload, 'e')},
        {"server text of 64 KiB, dropped unread", kClassAux, kKindErr, Bytes(65536, 'E')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.peer.send(c.class_code, c.kind_code, c.payload));
        ASSERT_TRUE(s.sync());
    }
    EXPECT_EQ(s.view->count("video_frame"), 0);
    EXPECT_EQ(s.view->count("video_format"), 0);
    EXPECT_EQ(audio_.opens(), 0);
    // The pictures over the bound are told once, by the first one's size. (Stream starts
    // no device takes break the protocol: the connection tests cover them.)
    ASSERT_TRUE(s.view->wait("local_error"));
    EXPECT_EQ(s.view->wait("local_error")->text,
              "Picture of 60000 x 60000 pixels refused: at most 16777216 pixels (4096 x 4096)");
    EXPECT_EQ(s.view->count("local_error"), 1);
    const std::optional<ViewEvent> error = s.view->wait("server_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text.size(), kTextLimit);
    EXPECT_EQ(s.view->count("server_error"), 1);

    // Still serving: a good frame shows, a good stream opens.
    s.peer.send(kClassVidS, kKindFram, jpeg_of_size(40, 30));
    const std::optional<ViewEvent> shown = s.view->wait("video_frame");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 40);
    EXPECT_EQ(shown->height, 30);
    s.peer.send(kClassARxS, kKindBgin, build_stream_start(StreamParams{0, 11025, 1}));
    EXPECT_TRUE(s.view->wait("audio_rx_stream"));
    EXPECT_EQ(s.view->count("lost"), 0);
}

// Device lists of every odd size: records that do not fill up are left out, an empty list
// is "Default" alone, a long one is taken whole up to the limit of small messages and
// dropped unread above it; the video list is exactly 640 bytes or nothing.
TEST_F(EngineFaults, DeviceListsOfOddSizes) {
    Session s(audio_, active_);
    ASSERT_TRUE(s.open());
    struct Case {
        FourCC class_code;
        std::size_t bytes;
        const char* event;  // the list's event
        std::size_t names;  // with "Default" for the audio lists; 0: ignored
    };
    const Case cases[] = {
        {kClassARxS, 0, "audio_rx_devices", 1},
        {kClassARxS, 1, "audio_rx_devices", 1},
        {kClassARxS, 47, "audio_rx_devices", 1},
        {kClassARxS, 49, "audio_rx_devices", 2},
        {kClassARxS, 52, "audio_rx_devices", 2},
        {kClassARxS, 48 * 170, "audio_rx_devices", 171},
        {kClassARxS, 48000, "audio_rx_devices", 0},
        {kClassATxS, 51, "audio_tx_devices", 1},
        {kClassATxS, 53, "audio_tx_devices", 2},
        {kClassATxS, 48, "audio_tx_devices", 1},
        {kClassATxS, 52 * 156 + 51, "audio_tx_devices", 157},
        {kClassATxS, 52 * 999 + 51, "audio_tx_devices", 0},
        {kClassVidS, 0, "video_devices", 0},
        {kClassVidS, 639, "video_devices", 0},
        {kClassVidS, 641, "video_devices", 0},
        {kClassVidS, 6400, "video_devices", 0},
        {kClassVidS, 640, "video_devices", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        // Names without a terminator: every byte is a letter.
        const FourCC kind = c.class_code == kClassVidS ? kKindList : kKindDevs;
        const int before = s.view->count(c.event);
        ASSERT_TRUE(s.peer.send(c.class_code, kind, Bytes(c.bytes, 'n')));
        ASSERT_TRUE(s.sync());
        if (c.names == 0) {
            EXPECT_EQ(s.view->count(c.event), before);
            continue;
        }
        const std::optional<ViewEvent> list = s.view->wait(c.event, before);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->names.size(), c.names);
        for (std::size_t i = c.class_code == kClassVidS ? 0 : 1; i < list->names.size(); ++i) {
            EXPECT_LE(list->names[i].size(), c.class_code == kClassVidS ? 64u : 32u);
        }
    }
    EXPECT_EQ(s.view->count("lost"), 0);
}

}  // namespace
}  // namespace vantik
