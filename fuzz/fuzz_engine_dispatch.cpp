// Hands received messages of every class to the connection's message handlers, as the
// loop does after login, with a view that records nothing and in-memory sound devices.
// The fuzzer's bytes are a list of messages: class index, kind index, a 16-bit length and
// the payload. What the handlers send goes to a socket whose far end is closed.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>

#include "core/audio/memory_backend.h"
#include "core/connection/connection_state.h"
#include "core/protocol/catalogue.h"

namespace {

using namespace vantik;

// Every callback discards what it is given. Refusing ask_password declines any password prompt.
// on_video_frame takes the frame out of its slot, so each delivered frame is consumed.
class SilentView : public ConnectionView {
public:
    void on_connect_error(std::string, std::string) override {}
    bool ask_password(std::string&, bool&) override { return false; }
    void on_logged_in() override {}
    void on_client_window_open(ClientWindowSetup) override {}
    void on_connection_lost() override {}
    void on_remote_cpu(std::int32_t) override {}
    void on_server_message(std::string) override {}
    void on_server_error(std::string) override {}
    void on_video_frame(std::shared_ptr<FrameSlot> frames) override { frames->take(); }
    void on_video_devices(std::vector<std::string>, std::int32_t) override {}
    void on_audio_rx_devices(std::vector<std::string>, std::int32_t) override {}
    void on_audio_tx_devices(std::vector<std::string>, std::int32_t) override {}
    void on_video_stream(bool) override {}
    void on_audio_rx_stream(bool) override {}
    void on_audio_tx_stream(bool) override {}
    void on_video_window_open(VideoWindowSetup) override {}
    void on_video_window_closed() override {}
    void on_video_format(VideoFormatFields) override {}
    void on_local_error(std::string) override {}
    void on_validation_error(std::string) override {}
    void on_ended() override {}
};

// Input bytes pick codes modulo these arrays, so every byte value maps to some class or kind,
// including pairs a real server would never send.
constexpr std::array<FourCC, 6> kClasses = {kClassAux,  kClassVidS, kClassARxS,
                                            kClassATxS, kClassConn, kClassAuth};
constexpr std::array<FourCC, 16> kKinds = {
    kKindKpAl, kKindCpu,  kKindMsg, kKindErr,  kKindDevs, kKindBgin, kKindData, kKindEnd,
    kKindList, kKindConn, kKindFmt, kKindFram, kKindDisc, kKindClos, kKindOpen, kKindStop};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    // The far end is closed before any dispatch, so whatever the handlers send has no reader.
    close(fds[1]);
    MemoryAudioBackend audio;
    audio.set_output_auto_complete(true);
    audio.set_input_auto_complete(true);

    Connection connection;
    connection.contact = std::make_shared<Contact>();
    connection.view = std::make_shared<SilentView>();
    connection.audio = &audio;
    connection.shared = std::make_shared<ConnectionShared>();
    // A clock that always reads zero, so the handlers see the same time on every run.
    connection.ticks = [] { return std::uint32_t{0}; };
    connection.transport = transport_adopt(fds[0], ipv4_address(0x7F000001), 57011);
    ConnectionLoopState state;

    std::size_t at = 0;
    while (at + 4 <= size) {
        Message message;
        message.class_code = kClasses[data[at] % kClasses.size()];
        message.kind_code = kKinds[data[at + 1] % kKinds.size()];
        // The length is little-endian: the bytes 0x10 0x01 give 272. It is clipped to what
        // remains, so the last message may be shorter than its header says.
        std::size_t length = data[at + 2] | (static_cast<std::size_t>(data[at + 3]) << 8);
        at += 4;
        length = std::min(length, size - at);
        message.payload.assign(data + at, data + at + length);
        at += length;
        dispatch_message(connection, state, message);
        // Run after each message, as the loop does, so any audio the handlers started capturing is
        // also sent.
        send_captured_audio(connection, state);
    }
    // Closes the capture and playback any handler may have opened, then the transport.
    audio_capture_close(std::move(state.capture));
    audio_playback_close(std::move(state.playback));
    transport_close(std::move(connection.transport));
    return 0;
}
