// The connection engine against a scripted server over loopback, with the clock in the
// test's hands.
#include "core/connection/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "connection/recording_view.h"
#include "connection/scripted_peer.h"
#include "core/audio/memory_backend.h"
#include "core/codecs/jpeg_encode.h"
#include "core/connection/connection_state.h"
#include "core/protocol/byte_order.h"
#include "platform/ipv6_loopback.h"
#include "platform/private_network.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::RecordingView;
using testing::ScriptedPeer;
using testing::ViewEvent;

// Starting reading of the fake millisecond tick counter; the connection reads it through
// ConnectionOptions::ticks, so its timers only move when a test adds to clock_.
constexpr std::uint32_t kStartTick = 1'000'000;

// Fields used by most tests, and each value comes back in a later check: "Lab" appears in the
// window titles, video_quality 42 is what the video window reports, the formats 3 and 1 come back
// on the client window, and devices 1, 2 and 0 are the stored selections in the device lists.
ContactFields default_contact(int port) {
    ContactFields fields;
    fields.name = "Lab";
    fields.host = "127.0.0.1";
    fields.port = port;
    fields.video_device = 1;
    fields.video_quality = 42;
    fields.audio_rx_device = 2;
    fields.audio_tx_device = 0;
    fields.audio_rx_format = 3;
    fields.audio_tx_format = 1;
    return fields;
}

// A loopback port that nothing listens on: bound, then released.
int unused_port() {
    // Binding to port 0 lets the kernel pick a free loopback port. After the socket closes,
    // nothing listens there, so a connect to it is refused at once instead of timing out.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

// Every byte of the RGB buffer is 0x80, so same-sized calls give the same input; tests compare a
// received frame's bytes against a fresh call of the same size.
std::vector<std::uint8_t> jpeg_of_size(int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3), 0x80);
    return encode_jpeg_rgb(rgb.data(), width, height, 75);
}

// Packs each value as four little-endian bytes, one after another; for example {0, 11025} becomes
// 8 bytes, which is too short for a stream start.
std::vector<std::uint8_t> le32_payload(std::initializer_list<std::int32_t> values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::size_t at = 0;
    for (std::int32_t value : values) {
        store_le32s(bytes.data() + at, value);
        at += 4;
    }
    return bytes;
}

// The inverse of le32_payload. Only whole four-byte groups are read, so a 10-byte payload gives
// two values and its last two bytes are skipped.
std::vector<std::int32_t> le32_values(const Message& message) {
    std::vector<std::int32_t> values;
    for (std::size_t at = 0; at + 4 <= message.payload.size(); at += 4) {
        values.push_back(load_le32s(message.payload.data() + at));
    }
    return values;
}

// Owns one scripted server, one recording view, an in-memory sound card and the shared clock and
// thread counter. Tests that need a second connection build their own peer and view next to these.
class ConnectionTest : public ::testing::Test {
protected:
    // A sound card that keeps up, so closing a stream never waits on it.
    ConnectionTest() { audio_.set_output_auto_complete(true); }

    // A connection still running at the end is closed from both sides and awaited. Its ticks
    // lambda captures this, and it also holds audio_ and active_, so it must not outlive the
    // fixture.
    void TearDown() override {
        if (handle_.ended()) {
            return;
        }
        handle_.post(ClientWindowCloseCommand{});
        peer_.close();
        EXPECT_TRUE(handle_.wait_ended(20s));
    }

    // decode_frames_ is copied into the options here, so a test must set it before calling start
    // or open_session. The 5000 ms handshake timeout is measured on the fake clock.
    void start(const ContactFields& fields, const CodePage& code_page = {}) {
        contact_ = std::make_shared<Contact>(fields, code_page);
        ConnectionOptions options;
        options.ticks = [this] { return clock_.load(); };
        options.handshake_timeout_ms = 5000;
        options.decode_frames = decode_frames_;
        handle_ = start_connection(contact_, view_, audio_, active_, std::move(options));
    }

    // Connects, logs in and takes the client window's requests and the first keep-alive.
    void open_session(ContactFields fields, const CodePage& code_page = {}) {
        // Whatever port the caller passed is replaced with the scripted peer's port, which is why
        // callers hand in default_contact(0).
        fields.port = peer_.port();
        start(fields, code_page);
        // The four expects consume what the client sends right after the client window opens, in
        // this order. Each later expect then starts on a clean stream: the video list request, the
        // receive and send device requests, and the first keep-alive.
        ASSERT_TRUE(peer_.accept());
        ASSERT_TRUE(peer_.login());
        ASSERT_TRUE(view_->wait("client_window"));
        ASSERT_TRUE(peer_.expect(kClassVidS, kKindRqLs));
        ASSERT_TRUE(peer_.expect(kClassARxS, kKindDsRq));
        ASSERT_TRUE(peer_.expect(kClassATxS, kKindDsRq));
        ASSERT_TRUE(peer_.expect(kClassAux, kKindKpAl));
    }
    void open_session() { open_session(default_contact(0)); }

    // A command that always sends "SetQ" with `value`: when it arrives next, nothing
    // else was sent before it.
    void expect_marker_next(std::int32_t value = 77) {
        // The text is parsed like a keystroke in the quality box, so a value from 0 to 100 goes
        // out unchanged as one little-endian integer.
        handle_.post(QualityEditCommand{std::to_string(value)});
        Message message;
        ASSERT_TRUE(peer_.expect(kClassVidS, kKindSetQ, &message));
        EXPECT_EQ(le32_values(message), std::vector<std::int32_t>{value});
    }

    // Waits until the loop has handled everything the peer sent so far: messages are
    // handled in order, so once a load report with a fresh value shows, all before it did.
    void sync_with_loop() {
        // Sync values start at 1000 and grow by one per call. Each wait then matches only its own
        // report, and real_cpu_events can tell them apart from real loads below 1000.
        const std::int32_t value = 1000 + syncs_++;
        ASSERT_TRUE(peer_.send(kClassAux, kKindCpu, build_processor_load(value)));
        ASSERT_TRUE(view_->wait_match([value](const ViewEvent& event) {
            return event.name == "remote_cpu" && event.value == value;
        }));
    }
    // Remote-load events other than those of sync_with_loop().
    int real_cpu_events() const {
        // Counts only load reports below 1000, which leaves out every value sync_with_loop has
        // sent.
        int count = 0;
        for (const ViewEvent& event : view_->events()) {
            count += event.name == "remote_cpu" && event.value < 1000 ? 1 : 0;
        }
        return count;
    }

    void open_video_window(std::int32_t device = 1) {
        // The device list goes first so the window title can name the chosen device; for example,
        // device 2 gives "cam2 @ Lab - Vantik 2".
        peer_.send(kClassVidS, kKindList,
                   build_video_device_list(std::vector<std::string>{"cam0", "cam1", "cam2"}));
        handle_.post(OpenVideoDeviceCommand{device});
        Message request;
        // The client asks for the device by its index. The window opens only when the server
        // echoes Conn, and the client then asks for a frame with GetF.
        ASSERT_TRUE(peer_.expect(kClassVidS, kKindConn, &request));
        EXPECT_EQ(le32_values(request), std::vector<std::int32_t>{device});
        peer_.send(kClassVidS, kKindConn);
        ASSERT_TRUE(view_->wait("video_window_open"));
        ASSERT_TRUE(peer_.expect(kClassVidS, kKindGetF));
    }

    // Read only by start(); changing it after the connection has started has no effect.
    bool decode_frames_ = true;
    // Counter behind sync_with_loop's distinct values 1000, 1001, and so on.
    std::int32_t syncs_ = 0;
    // Atomic because the connection thread reads it while the test thread advances it.
    std::atomic<std::uint32_t> clock_{kStartTick};
    // Number of connection threads running; a thread raises it for its whole life and lowers it
    // when it ends.
    std::atomic<int> active_{0};
    MemoryAudioBackend audio_;
    std::shared_ptr<RecordingView> view_ = std::make_shared<RecordingView>();
    ScriptedPeer peer_;
    ContactPtr contact_;
    ConnectionHandle handle_;
};

// --- connecting -------------------------------------------------------------------------

TEST_F(ConnectionTest, ConnectingFailuresAreReportedAndTheThreadEnds) {
    // The first case fails at name resolution, so its port is never used. The second resolves, but
    // nothing listens on the port.
    struct Case {
        std::string host;
        int port;
        std::string text;
    };
    const Case cases[] = {
        {"0.0.0.0", 57011, "Can't resolve 0.0.0.0"},
        {"127.0.0.1", unused_port(), "Can't connect to 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto view = std::make_shared<RecordingView>();
        ContactFields fields = default_contact(c.port);
        fields.host = c.host;
        ConnectionHandle handle =
            start_connection(std::make_shared<Contact>(fields), view, audio_, active_, {});
        ASSERT_TRUE(handle.wait_ended(20s));
        const std::optional<ViewEvent> error = view->wait("connect_error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text, c.text);
        EXPECT_EQ(error->title, "Error");
        EXPECT_EQ(view->count("logged_in"), 0);
        EXPECT_EQ(active_.load(), 0);
    }
}

TEST_F(ConnectionTest, LogsInOverIpv6WithTheAddressAsHost) {
    // Skipped rather than failed on hosts without an IPv6 loopback.
    if (!testing::has_ipv6_loopback()) {
        GTEST_SKIP() << testing::kNoIpv6Loopback;
    }
    // The peer listens on ::1, and the contact's host is the literal address, so no name lookup
    // picks the family.
    ScriptedPeer peer(ipv6_loopback());
    ContactFields fields = default_contact(peer.port());
    fields.host = "::1";
    auto view = std::make_shared<RecordingView>();
    ConnectionHandle handle =
        start_connection(std::make_shared<Contact>(fields), view, audio_, active_, {});
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.login());
    ASSERT_TRUE(view->wait("client_window"));
    ASSERT_TRUE(peer.expect(kClassVidS, kKindRqLs));
    handle.post(ClientWindowCloseCommand{});
    // A clean end with no connect_error shows that the IPv6 connect and login went through.
    ASSERT_TRUE(handle.wait_ended(20s));
    EXPECT_EQ(view->count("connect_error"), 0);
}

// A name with an IPv6 and an IPv4 address, in a namespace of the test's own whose hosts file
// says so, and a server on one of them: the client races the addresses and takes the one
// that answers, also when the other drops every connection attempt without a word.
TEST(ResolveAndConnect, RacesTheAddressesOfTheName) {
    // family 0 is AF_UNSPEC. In that case a port is still taken and then released, so the connect
    // is refused.
    const struct {
        const char* what;
        IpAddress server;  // family 0: no server
        bool silent_ipv6;  // SYNs to IPv6 addresses are dropped
        const char* outcome;
    } cases[] = {
        {"server on IPv4 only", ipv4_address(INADDR_LOOPBACK), false, "127.0.0.1"},
        {"server on IPv6 only", ipv6_loopback(), false, "::1"},
        {"no server", IpAddress{}, false, "Can't connect to camera.test"},
        {"silent IPv6, server on IPv4", ipv4_address(INADDR_LOOPBACK), true, "127.0.0.1"},
    };
    std::string skipped;
    for (const auto& c : cases) {
        // A fresh private network for each case, so the silent-IPv6 setting of one case does not
        // carry over to the next.
        testing::PrivateNetwork network;
        network.hosts = "::1 camera.test\n127.0.0.1 camera.test\n";
        network.silent_ipv6_tcp = c.silent_ipv6;
        // The lambda runs inside the private network. The string it returns comes back as
        // result.text, and the checks below compare it with the case's outcome.
        const testing::ChildResult result = testing::run_in_private_network(network, [&c] {
            std::string order;
            for (const IpAddress& address : resolve_host("camera.test")) {
                order += address_text(address) + " ";
            }
            // Both families are listed, whatever their order: that is the resolver's to say.
            if (order != "::1 127.0.0.1 " && order != "127.0.0.1 ::1 ") {
                return "resolved to " + order;
            }
            // One port, free on both families here: nothing else runs in this namespace.
            const IpAddress listen_on = c.server.family != AF_UNSPEC ? c.server : ipv6_loopback();
            const int sock = ::socket(listen_on.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_storage local{};
            socklen_t length = to_socket_address(listen_on, 0, local);
            ::bind(sock, reinterpret_cast<sockaddr*>(&local), length);
            ::listen(sock, 4);
            length = sizeof local;
            ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
            int port = 0;
            // The port the kernel chose for port 0 is read back from the bound address.
            from_socket_address(reinterpret_cast<sockaddr&>(local), &port);
            if (c.server.family == AF_UNSPEC) {
                ::close(sock);
            }
            RecordingView view;
            // The outcome is either the address the winning transport connected from the race, or
            // the connect_error text when no address answered.
            std::unique_ptr<Transport> transport = resolve_and_connect(view, "camera.test", port);
            std::string outcome;
            if (transport) {
                outcome = address_text(transport->address);
                transport_close(std::move(transport));
            } else if (const std::optional<ViewEvent> error = view.wait("connect_error")) {
                outcome = error->text;
            }
            // The listening socket stays open until resolve_and_connect has returned, so the
            // server is reachable during the race.
            if (c.server.family != AF_UNSPEC) {
                ::close(sock);
            }
            return outcome;
        });
        // A case the environment cannot run is noted and skipped. The remaining cases still run,
        // and all skips are reported together at the end.
        if (result.skipped) {
            skipped += std::string(c.what) + ": " + result.text + "; ";
            continue;
        }
        ASSERT_FALSE(result.failed) << c.what << ": " << result.text;
        EXPECT_EQ(result.text, c.outcome) << c.what;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "not checked: " << skipped;
    }
}

TEST_F(ConnectionTest, ActiveCountCoversTheWholeThread) {
    // Here the server answers the handshake's Prev with Prev, while the login path in the next
    // test shows Medv as the reply that continues.
    start(default_contact(peer_.port()));
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(peer_.expect(kClassConn, kKindPrev));
    EXPECT_EQ(active_.load(), 1);       // waiting for the handshake's answer
    peer_.send(kClassConn, kKindPrev);  // the wrong answer
    // The counter must fall back to 0 only after the thread has ended, whatever the failure.
    ASSERT_TRUE(handle_.wait_ended(20s));
    EXPECT_EQ(active_.load(), 0);
    const std::optional<ViewEvent> error = view_->wait("connect_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "Can't handshake with server");
    EXPECT_EQ(view_->count("client_window"), 0);
}

TEST_F(ConnectionTest, PasswordComesFromTheViewAndCancelEndsQuietly) {
    // The second argument asks to save the password; after login the contact holds the password
    // with save_password set to 1.
    view_->queue_password("secret", true);
    start(default_contact(peer_.port()));
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(peer_.login_with_password("secret"));
    ASSERT_TRUE(view_->wait("client_window"));
    EXPECT_EQ(contact_->get().password, "secret");
    EXPECT_EQ(contact_->get().save_password, 1);

    auto second = std::make_shared<RecordingView>();
    // nullopt makes the view answer the password question as cancelled. The connection must then
    // end without an error or a client window, and it must close its socket to the server.
    second->queue_password(std::nullopt);
    ScriptedPeer other;
    ContactFields fields = default_contact(other.port());
    ConnectionHandle handle =
        start_connection(std::make_shared<Contact>(fields), second, audio_, active_, {});
    ASSERT_TRUE(other.accept());
    ASSERT_TRUE(other.expect(kClassConn, kKindPrev));
    other.send(kClassConn, kKindMedv);
    ASSERT_TRUE(other.expect(kClassAuth, kKindAuRq));
    // A default Challenge is enough here, because no response is ever sent: the cancel comes
    // first.
    other.send(kClassAuth, kKindChal, build_challenge(Challenge{}));
    ASSERT_TRUE(handle.wait_ended(20s));
    EXPECT_EQ(second->count("password"), 1);
    EXPECT_EQ(second->count("connect_error"), 0);
    EXPECT_EQ(second->count("client_window"), 0);
    EXPECT_TRUE(other.expect_closed());
}

TEST_F(ConnectionTest, RefusedPasswordIsToldAndAHangUpDuringLoginIsReportedOnce) {
    view_->queue_password("wrong");
    start(default_contact(peer_.port()));
    ASSERT_TRUE(peer_.accept());
    // The view hands in "wrong", so the scripted server denies it. The client then shows
    // password_refused and sends a new auth request without ending.
    ASSERT_FALSE(peer_.login_with_password("secret"));  // answers "Deny"
    ASSERT_TRUE(peer_.expect(kClassAuth, kKindAuRq));   // the client asks again
    peer_.close();                                      // as a server does after three tries
    ASSERT_TRUE(handle_.wait_ended(20s));
    const std::vector<ViewEvent> events = view_->events();
    std::vector<std::string> names;
    for (const ViewEvent& e : events) {
        names.push_back(e.name);
    }
    // The exact sequence shows the server's hang-up during login is reported once as
    // connect_error, followed by the end.
    EXPECT_EQ(names,
              (std::vector<std::string>{"password", "password_refused", "connect_error", "ended"}));
    const std::optional<ViewEvent> error = view_->wait("connect_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "Connection ended during login");
    EXPECT_EQ(error->title, "Error");
}

TEST_F(ConnectionTest, ClientWindowOpensWithTitleFormatsAndRequests) {
    open_session();
    const std::optional<ViewEvent> window = view_->wait("client_window");
    // The title is the contact name followed by the product name. value and width carry the stored
    // receive and send formats 3 and 1 from default_contact, and flag is the ZIP box.
    EXPECT_EQ(window->text, "Lab - Vantik 2");
    EXPECT_EQ(window->value, 3);  // receive format
    EXPECT_EQ(window->width, 1);  // send format
    EXPECT_TRUE(window->flag);    // ZIP checked
    EXPECT_EQ(view_->count("logged_in"), 1);
}

// --- keep-alive ---------------------------------------------------------------------------

TEST_F(ConnectionTest, KeepAliveGoesOutEveryThirtySecondsAndNeverEarlier) {
    open_session();
    // The first keep-alive went out in open_session. 29999 ms later the marker arrives first,
    // which proves no keep-alive was queued ahead of it.
    clock_ += 29999;
    expect_marker_next();  // no keep-alive before it
    clock_ += 1;
    ASSERT_TRUE(peer_.expect(kClassAux, kKindKpAl));
    peer_.send(kClassAux, kKindKpAl);  // the server's own, so the link stays alive
    sync_with_loop();
    // A single 45000 ms jump must give exactly one keep-alive. The next one is then due 30000 ms
    // after this pass, not on the old schedule, as the 29999/1 steps below check.
    clock_ += 45000;  // a late pass: one keep-alive, counted from now
    ASSERT_TRUE(peer_.expect(kClassAux, kKindKpAl));
    clock_ += 29999;
    expect_marker_next();
    clock_ += 1;
    ASSERT_TRUE(peer_.expect(kClassAux, kKindKpAl));
    EXPECT_EQ(view_->count("lost"), 0);
}

TEST_F(ConnectionTest, KeepAliveArithmeticHoldsAcrossTheWrap) {
    // The clock starts 10000 ticks before the 32-bit wrap, so the intervals measured below cross
    // it. Elapsed time must come from unsigned subtraction to stay right.
    clock_ = 0xFFFFFFFFu - 10000;
    open_session();
    clock_ += 20000;  // wrapped: 0x00002710 after the start
    expect_marker_next();
    // 20000 plus 10000 gives exactly the 30000 ms interval, counted across the wrap.
    clock_ += 10000;  // 30000 since the last one
    ASSERT_TRUE(peer_.expect(kClassAux, kKindKpAl));
    // 90000 since the client window opened, across the wrap: still alive.
    peer_.send(kClassAux, kKindKpAl);
    sync_with_loop();
    // The server's keep-alive at the sync reset the silence timer, so 90000 ms is still within the
    // limit. The next test shows that 90001 ms is lost.
    clock_ += 90000;
    ASSERT_TRUE(peer_.expect(kClassAux, kKindKpAl));
    expect_marker_next();
    EXPECT_EQ(view_->count("lost"), 0);
}

TEST_F(ConnectionTest, SilenceOfMoreThanNinetySecondsIsLostOnceAndStopsTheSocket) {
    open_session();
    peer_.send(kClassAux, kKindKpAl);
    sync_with_loop();
    // At exactly 90000 ms of silence the link still counts as alive, and the regular keep-alive
    // still goes out.
    clock_ += 90000;
    ASSERT_TRUE(peer_.expect(kClassAux, kKindKpAl));
    expect_marker_next();
    EXPECT_EQ(view_->count("lost"), 0);

    // One more tick makes the silence longer than 90000 ms, and the view hears "lost".
    clock_ += 1;
    ASSERT_TRUE(view_->wait("lost"));
    // From now on nothing is read or sent: not the peer's messages, not keep-alives,
    // not what the windows ask for.
    peer_.send(kClassAux, kKindKpAl);
    peer_.send(kClassAux, kKindCpu, build_processor_load(5));
    clock_ += 100000;
    handle_.post(QualityEditCommand{"9"});
    EXPECT_TRUE(peer_.expect_silence(500ms));
    // The load report sent after the loss never reaches the view, and the keep-alive due after
    // 100000 more ms is not sent.
    EXPECT_EQ(view_->count("lost"), 1);
    EXPECT_EQ(real_cpu_events(), 0);

    handle_.post(ClientWindowCloseCommand{});
    ASSERT_TRUE(handle_.wait_ended(20s));
    // Closing the client window still ends the thread and closes the socket, even after the link
    // is lost.
    EXPECT_TRUE(peer_.expect_closed());
}

TEST_F(ConnectionTest, ReceiveFailuresAreLost) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;  // empty: the peer closes
    };
    // A header-sized run of zeros whose first byte breaks the magic value, so the first header
    // read fails.
    std::vector<std::uint8_t> bad_magic(24, 0);
    bad_magic[0] = 'X';
    const Case cases[] = {{"peer closed", {}}, {"wrong magic", bad_magic}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        auto view = std::make_shared<RecordingView>();
        ConnectionOptions options;
        // Own peer and view for each case, on the fixture's clock, so each case's "lost" count
        // starts at zero.
        options.ticks = [this] { return clock_.load(); };
        ConnectionHandle handle =
            start_connection(std::make_shared<Contact>(default_contact(peer.port())), view, audio_,
                             active_, std::move(options));
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.login());
        ASSERT_TRUE(view->wait("client_window"));
        if (c.bytes.empty()) {
            peer.close();
        } else {
            peer.send_raw(c.bytes);
        }
        ASSERT_TRUE(view->wait("lost"));
        // The pause leaves time for a second report; the count must still be exactly one.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(view->count("lost"), 1);
        handle.post(ClientWindowCloseCommand{});
        ASSERT_TRUE(handle.wait_ended(20s));
    }
}

// --- "Aux " -------------------------------------------------------------------------------

TEST_F(ConnectionTest, ServerTextsAndLoadReachTheView) {
    open_session();
    // The 'z' at index 1022 is the last character kept. The view receives 1023 characters, not
    // 2000.
    std::string long_text(2000, 'a');
    long_text[1022] = 'z';
    std::string with_zero = "0123456789";
    // Text after an embedded zero byte is not shown: the error reaches the view as the ten digits
    // only.
    with_zero.push_back('\0');
    with_zero += "hidden";

    // Load payloads of 3 and 5 bytes are dropped as wrong lengths, so the first remote_cpu the
    // view sees is 63.
    peer_.send(kClassAux, kKindCpu, std::vector<std::uint8_t>(3, 1));
    peer_.send(kClassAux, kKindCpu, std::vector<std::uint8_t>(5, 1));
    peer_.send(kClassAux, kKindCpu, build_processor_load(63));
    peer_.send_text(kClassAux, kKindMsg, long_text);
    peer_.send_text(kClassAux, kKindErr, with_zero);
    // An unknown kind in this class is ignored without any event.
    peer_.send_text(kClassAux, fourcc("Zzzz"), "ignored kind");

    const std::optional<ViewEvent> cpu = view_->wait("remote_cpu");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->value, 63);
    const std::optional<ViewEvent> message = view_->wait("server_message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text.size(), 1023u);
    EXPECT_EQ(message->text.back(), 'z');
    const std::optional<ViewEvent> error = view_->wait("server_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "0123456789");
    sync_with_loop();
    // Exactly one real load report, 63, got through; the two wrongly sized ones did not.
    EXPECT_EQ(real_cpu_events(), 1);
    EXPECT_EQ(view_->count("server_message"), 1);
}

// Names and texts arrive in the server's code page and reach the windows as UTF-8; what
// the user typed as a format goes out in the code page.
TEST_F(ConnectionTest, TextsAreConvertedAtTheWire) {
    // The code page is given by name; value() assumes the name is known.
    open_session(default_contact(0), CodePage::named("WINDOWS-1252").value());
    peer_.send_text(kClassAux, kKindMsg,
                    "Caf\xE9 \x80"
                    "5 \x81");
    peer_.send_text(kClassAux, kKindErr, "Ger\xE4t fehlt");
    peer_.send(kClassVidS, kKindList,
               build_video_device_list(std::vector<std::string>{"Cam\xE9ra", "Sal\xF3n"}));
    peer_.send(kClassARxS, kKindDevs,
               build_input_device_list(std::vector<std::string>{"Micro \xAB"
                                                                "1\xBB"}));
    peer_.send(kClassATxS, kKindDevs,
               build_output_device_list(std::vector<std::string>{"Haut-parleur \xE0 gauche"}));

    const std::optional<ViewEvent> message = view_->wait("server_message");
    const std::optional<ViewEvent> error = view_->wait("server_error");
    const std::optional<ViewEvent> video = view_->wait("video_devices");
    const std::optional<ViewEvent> rx = view_->wait("audio_rx_devices");
    const std::optional<ViewEvent> tx = view_->wait("audio_tx_devices");
    ASSERT_TRUE(message && error && video && rx && tx);
    EXPECT_EQ(message->text,
              "Caf\xC3\xA9 \xE2\x82\xAC"
              "5 \xEF\xBF\xBD");
    EXPECT_EQ(error->text, "Ger\xC3\xA4t fehlt");
    EXPECT_EQ(video->names[0], "Cam\xC3\xA9ra");
    EXPECT_EQ(video->names[1], "Sal\xC3\xB3n");
    // Device names are converted just like texts, and both audio lists get "Default" in front of
    // the names the server sent.
    EXPECT_EQ(rx->names, (std::vector<std::string>{"Default",
                                                   "Micro \xC2\xAB"
                                                   "1\xC2\xBB"}));
    EXPECT_EQ(tx->names, (std::vector<std::string>{"Default", "Haut-parleur \xC3\xA0 gauche"}));

    // The video window's title carries the device's name.
    handle_.post(OpenVideoDeviceCommand{0});
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindConn));
    peer_.send(kClassVidS, kKindConn);
    const std::optional<ViewEvent> window = view_->wait("video_window_open");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->text.rfind("Cam\xC3\xA9ra @ ", 0), 0u) << window->text;
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindGetF));

    // "Ü8" is the four bytes DC 38 20 20 in Windows-1252.
    handle_.post(VideoStartCommand{false,
                                   "\xC3\x9C"
                                   "8",
                                   "", "320x240", "50", false});
    Message start;
    // A start sends SetQ with the quality text before Strt. The second integer of Strt carries the
    // format text converted to the code page.
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindSetQ));
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindStrt, &start));
    EXPECT_EQ(le32_values(start)[1], 0x202038DC);
}

TEST_F(ConnectionTest, ServerTextsFollowTheContactsCodePage) {
    // The contact's code page, not a fixed one, decides how server text is read.
    open_session(default_contact(0), CodePage::named("CP1251").value());
    peer_.send_text(kClassAux, kKindMsg, "\xCF\xF0\xE8\xE2\xE5\xF2");
    const std::optional<ViewEvent> message = view_->wait("server_message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
}

TEST_F(ConnectionTest, OtherClassesKindsAndWrongLengthsAreIgnored) {
    open_session();
    // Each message below breaks a rule for its class, kind or length. None may reach the view, so
    // only the sync's own event may be added.
    const auto before = view_->events().size();
    peer_.send(kClassConn, kKindPrev);
    peer_.send(kClassAuth, kKindGran);
    peer_.send(fourcc("Xyzw"), fourcc("Abcd"), std::vector<std::uint8_t>(200, 7));
    peer_.send(kClassATxS, kKindData, std::vector<std::uint8_t>(100, 1));
    // List payloads one byte short of 640 and one byte over are both ignored.
    peer_.send(kClassVidS, kKindList, std::vector<std::uint8_t>(639, 'a'));
    peer_.send(kClassVidS, kKindList, std::vector<std::uint8_t>(641, 'a'));
    peer_.send(kClassAux, kKindCpu, std::vector<std::uint8_t>(8, 1));
    // Eight-byte and eleven-byte stream starts are both too short to open a device, so
    // audio_.opens() stays 0.
    peer_.send(kClassARxS, kKindBgin, le32_payload({0, 11025}));  // 8 bytes: too short
    peer_.send(kClassATxS, kKindBgin, std::vector<std::uint8_t>(11, 0));
    sync_with_loop();
    EXPECT_EQ(view_->events().size(), before + 1);  // the sync's own load report
    EXPECT_EQ(audio_.opens(), 0);
    // The sequence check still holds: later messages work.
    peer_.send(kClassAux, kKindCpu, build_processor_load(7));
    EXPECT_TRUE(view_->wait("remote_cpu"));
}

// --- video ----------------------------------------------------------------------------

TEST_F(ConnectionTest, VideoDeviceListKeepsTenEntriesAndTheStoredSelection) {
    open_session();
    peer_.send(kClassVidS, kKindList,
               build_video_device_list(std::vector<std::string>{"cam0", "cam1", "cam2"}));
    const std::optional<ViewEvent> list = view_->wait("video_devices");
    ASSERT_TRUE(list);
    // The list is always padded to ten names, with empty strings for slots the server did not
    // fill.
    ASSERT_EQ(list->names.size(), 10u);
    EXPECT_EQ(list->names[2], "cam2");
    EXPECT_EQ(list->names[9], "");
    // The selection comes from the contact's stored video_device, 1 in default_contact.
    EXPECT_EQ(list->value, 1);
}

TEST_F(ConnectionTest, VideoWindowIsCreatedOnceAndDestroyedOnlyByTheServer) {
    open_session();
    open_video_window(2);
    const std::optional<ViewEvent> window = view_->wait("video_window_open");
    EXPECT_EQ(window->text, "cam2 @ Lab - Vantik 2");
    // The window's quality field starts from the contact's stored quality, 42.
    EXPECT_EQ(window->value, 42);

    // A second Conn while the window is open does nothing. The marker coming next proves that no
    // second GetF was sent.
    peer_.send(kClassVidS, kKindConn);  // open already: nothing, not even GetF
    sync_with_loop();
    expect_marker_next();
    EXPECT_EQ(view_->count("video_window_open"), 1);

    // Closing the window locally only sends Disc. The window stays until the server's Disc
    // arrives, so no closed event yet.
    handle_.post(VideoWindowCloseCommand{});
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindDisc));
    sync_with_loop();
    EXPECT_EQ(view_->count("video_window_closed"), 0);

    handle_.post(QualityEditCommand{"61"});
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindSetQ));
    peer_.send(kClassVidS, kKindDisc);
    ASSERT_TRUE(view_->wait("video_window_closed"));
    // The quality typed while the window was open is written to the contact once the server has
    // closed the window.
    EXPECT_EQ(contact_->get().video_quality, 61);
    peer_.send(kClassVidS, kKindDisc);
    sync_with_loop();
    // A Disc with no open window is ignored, so the closed event stays at one.
    EXPECT_EQ(view_->count("video_window_closed"), 1);
}

TEST_F(ConnectionTest, StreamStatesAndFormatReachOnlyAnOpenVideoWindow) {
    open_session();
    const VideoFormat format{1, 0x47504A4D, 24, 640, 480};
    // With no video window, neither the stream state nor the format reaches the view.
    peer_.send(kClassVidS, kKindBgin);
    peer_.send(kClassVidS, kKindFmt, build_video_format(format));
    sync_with_loop();
    EXPECT_EQ(view_->count("video_stream"), 0);
    EXPECT_EQ(view_->count("video_format"), 0);

    open_video_window();
    // An all-zero format is not passed on, so only one video_format event arrives, for the second
    // message.
    peer_.send(kClassVidS, kKindFmt, std::vector<std::uint8_t>(24, 0));
    peer_.send(kClassVidS, kKindFmt, build_video_format(VideoFormat{0, 4, -8, 320, 240}));
    peer_.send(kClassVidS, kKindBgin);
    peer_.send(kClassVidS, kKindEnd);
    const std::optional<ViewEvent> fields = view_->wait("video_format");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->format.format, "BI_JPEG");
    // The bits-per-pixel field is shown as a signed number, so -8 comes through as "-8".
    EXPECT_EQ(fields->format.bpp, "-8");
    EXPECT_EQ(fields->format.resolution, "320x240");
    EXPECT_FALSE(fields->format.no_internal_decoder);
    ASSERT_TRUE(view_->wait("video_stream", 1));
    // Bgin shows the stream as running (flag true), and End as stopped (flag false), in that
    // order.
    EXPECT_TRUE(view_->wait("video_stream", 0)->flag);
    EXPECT_FALSE(view_->wait("video_stream", 1)->flag);
    EXPECT_EQ(view_->count("video_format"), 1);
}

TEST_F(ConnectionTest, NewestFrameReplacesOlderOnesAndBadFramesAreDropped) {
    open_session();
    open_video_window();
    // The view leaves frames in the handle's slot. Each decoded frame replaces the one already
    // there, so only the newest can be taken.
    view_->set_take_frames(false);  // a view that lags behind
    peer_.send(kClassVidS, kKindFram, jpeg_of_size(32, 16));
    peer_.send(kClassVidS, kKindFram, jpeg_of_size(48, 24));
    // A JPEG start marker followed by three junk bytes fails to decode and is dropped, so it
    // raises no frame event.
    peer_.send(kClassVidS, kKindFram, std::vector<std::uint8_t>{0xFF, 0xD8, 1, 2, 3});
    ASSERT_TRUE(view_->wait("video_frame", 1));
    sync_with_loop();
    EXPECT_EQ(view_->count("video_frame"), 2);
    std::unique_ptr<VideoFrame> newest = handle_.frames()->take();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->width, 48);
    EXPECT_EQ(newest->height, 24);
    EXPECT_EQ(newest->jpeg, jpeg_of_size(48, 24));
    // One take empties the slot; nothing older was queued behind the newest frame.
    EXPECT_FALSE(handle_.frames()->take());
}

// A connection that passes pictures on: the stream as it came and its size, no pixels;
// a stream whose header does not read is dropped as a bad frame is.
TEST_F(ConnectionTest, UndecodedFramesCarryTheStreamAndItsSize) {
    // Set before open_session, because start() reads it when it builds the options.
    decode_frames_ = false;
    open_session();
    open_video_window();
    view_->set_take_frames(false);
    peer_.send(kClassVidS, kKindFram, jpeg_of_size(48, 24));
    peer_.send(kClassVidS, kKindFram, std::vector<std::uint8_t>{0xFF, 0xD8, 1, 2, 3});
    ASSERT_TRUE(view_->wait("video_frame"));
    sync_with_loop();
    EXPECT_EQ(view_->count("video_frame"), 1);
    std::unique_ptr<VideoFrame> frame = handle_.frames()->take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 48);
    EXPECT_EQ(frame->height, 24);
    // The size comes from the stream's header alone. No pixels are made, and the JPEG bytes are
    // passed on exactly as received.
    EXPECT_EQ(frame->picture.pixels, nullptr);
    EXPECT_EQ(frame->jpeg, jpeg_of_size(48, 24));
}

TEST_F(ConnectionTest, FramesWithoutVideoWindowAreKeptUntilAWindowOpens) {
    open_session();
    // A frame sent before any window is open raises no event.
    peer_.send(kClassVidS, kKindFram, jpeg_of_size(16, 16));
    sync_with_loop();
    EXPECT_EQ(view_->count("video_frame"), 0);
    open_video_window();
    EXPECT_FALSE(handle_.frames()->take());  // the new window starts without a picture
    // A frame sent after the window opens is shown with its own width.
    peer_.send(kClassVidS, kKindFram, jpeg_of_size(16, 16));
    const std::optional<ViewEvent> frame = view_->wait("video_frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 16);
}

// --- the windows' commands -------------------------------------------------------------------

TEST_F(ConnectionTest, OpenSendsTheSelectedDeviceOnly) {
    open_session();
    // -1 means no device is selected, so nothing is sent, as the marker coming next proves.
    handle_.post(OpenVideoDeviceCommand{-1});
    expect_marker_next();
    handle_.post(OpenVideoDeviceCommand{3});
    Message message;
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindConn, &message));
    EXPECT_EQ(le32_values(message), std::vector<std::int32_t>{3});
}

TEST_F(ConnectionTest, AudioStartButtons) {
    // kind 0 means nothing is sent for the case. payload is the list of integers expected in the
    // open or close message.
    struct Case {
        AudioDirection direction;
        bool running;
        std::int32_t device;
        std::int32_t format;
        FourCC kind;  // 0: nothing is sent
        std::vector<std::int32_t> payload;
    };
    const Case cases[] = {
        {AudioDirection::receive, false, -1, 0, 0, {}},
        {AudioDirection::receive, false, 0, -1, 0, {}},
        {AudioDirection::send, false, 2, -1, 0, {}},
        {AudioDirection::receive, false, 0, 0, kKindOpen, {-1, 11025, 1}},
        {AudioDirection::send, false, 3, 5, kKindOpen, {2, 44100, 2}},
        {AudioDirection::receive, false, 1, 3, kKindOpen, {0, 22050, 2}},
        {AudioDirection::receive, true, -1, -1, kKindClos, {}},
        {AudioDirection::send, true, 1, 1, kKindClos, {}},
    };
    open_session();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.device << "/" << c.format << " running " << c.running);
        handle_.post(AudioStartCommand{c.direction, c.running, c.device, c.format});
        if (c.kind == 0) {
            expect_marker_next();
            continue;
        }
        Message message;
        // Receive requests go out in the receive class and send requests in the send class.
        const FourCC stream = c.direction == AudioDirection::receive ? kClassARxS : kClassATxS;
        ASSERT_TRUE(peer_.expect(stream, c.kind, &message));
        EXPECT_EQ(le32_values(message), c.payload);
    }
}

TEST_F(ConnectionTest, VideoStartValidatesThenSendsQualityAndFormat) {
    open_session();
    // The first argument is "running": pressing the button then only sends Stop, and the empty
    // fields are not checked.
    handle_.post(VideoStartCommand{true, "", "", "", "", false});
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindStop));

    struct Refused {
        std::string format;
        std::string resolution;
        std::string text;
    };
    // A five-character format fails the format check. A resolution without an "x" separator fails
    // the resolution check. Each check reports to the view, and the marker proves nothing was
    // sent.
    const Refused refused[] = {{"ABCDE", "640x480", "Invalid format"},
                               {"MJPG", "640*480", "Invalid resolution"}};
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        handle_.post(
            VideoStartCommand{false, refused[i].format, "24", refused[i].resolution, "50", false});
        const std::optional<ViewEvent> event = view_->wait("validation", static_cast<int>(i));
        ASSERT_TRUE(event);
        EXPECT_EQ(event->text, refused[i].text);
        expect_marker_next();
    }

    // The quality text 180 is clamped to 100 in SetQ, which goes out before Strt. Strt carries the
    // format as an integer, then the 16 bits per pixel, then width 320 and height 240 split from
    // "320x240".
    handle_.post(VideoStartCommand{false, "MJPG", "16", "320x240", "180", true});
    Message quality;
    Message start;
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindSetQ, &quality));
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindStrt, &start));
    EXPECT_EQ(le32_values(quality), std::vector<std::int32_t>{100});
    EXPECT_EQ(le32_values(start), (std::vector<std::int32_t>{1, 0x47504A4D, 16, 320, 240}));
}

TEST_F(ConnectionTest, QualityKeystrokesAndSelections) {
    struct Case {
        // sent is nullopt when nothing may be sent, in which case the marker must come next.
        std::optional<std::string> text;  // nullopt: a list selection
        std::int32_t selection;
        std::optional<std::int32_t> sent;
    };
    const Case cases[] = {
        {"1", 0, 1},
        {"15", 0, 15},
        {"ab", 0, std::nullopt},
        {"1a", 0, std::nullopt},
        {"250", 0, 100},
        {"-4", 0, 0},
        {std::nullopt, 1, 75},
        {std::nullopt, 6, 5},
        {std::nullopt, -1, std::nullopt},
    };
    open_session();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("selection " + std::to_string(c.selection)));
        if (c.text) {
            handle_.post(QualityEditCommand{*c.text});
        } else {
            handle_.post(QualitySelectCommand{c.selection});
        }
        if (!c.sent) {
            expect_marker_next();
            continue;
        }
        Message message;
        ASSERT_TRUE(peer_.expect(kClassVidS, kKindSetQ, &message));
        EXPECT_EQ(le32_values(message), std::vector<std::int32_t>{*c.sent});
    }
}

TEST_F(ConnectionTest, ZipSwitchGovernsCompressionFromItsAnnouncement) {
    open_session();
    // The input buffers complete by themselves, so the capture started by the send stream keeps
    // producing blocks.
    audio_.set_input_auto_complete(true);
    peer_.send(kClassATxS, kKindBgin, build_stream_start(StreamParams{0, 11025, 1}));
    ASSERT_TRUE(view_->wait("audio_tx_stream"));

    // Blocks of silence compress well; with ZIP off they travel as they are.
    Message block;
    ASSERT_TRUE(peer_.expect(kClassATxS, kKindData, &block));
    // 24 is the header size. payload_length() is the length the header announces, so plain_size is
    // the wire size a block would have uncompressed.
    const std::uint32_t plain_size = 24 + block.payload_length();
    handle_.post(ZipCommand{false});
    // Blocks already in flight are skipped until the ZOff announcement; only blocks after it must
    // follow the new setting.
    for (;;) {
        std::optional<Message> message = peer_.receive();
        ASSERT_TRUE(message);
        if (message->kind_code == kKindZOff) {
            break;
        }
    }
    std::uint32_t before = peer_.transport().bytes_received;
    ASSERT_TRUE(peer_.expect(kClassATxS, kKindData, &block));
    // With ZIP off, the bytes on the wire match the announced size exactly.
    EXPECT_EQ(peer_.transport().bytes_received - before, plain_size);

    handle_.post(ZipCommand{true});
    for (;;) {
        std::optional<Message> message = peer_.receive();
        ASSERT_TRUE(message);
        if (message->kind_code == kKindZOn) {
            break;
        }
    }
    before = peer_.transport().bytes_received;
    ASSERT_TRUE(peer_.expect(kClassATxS, kKindData, &block));
    // With ZIP on again, the silent block takes fewer bytes on the wire than its announced size.
    EXPECT_LT(peer_.transport().bytes_received - before, plain_size);
}

// --- audio streams ---------------------------------------------------------------------------

TEST_F(ConnectionTest, AudioDeviceListsPutDefaultFirst) {
    open_session();
    // 100 zero bytes parse as two empty names, so the list is "Default" plus two blanks. value 2
    // is the stored audio_rx_device.
    peer_.send(kClassARxS, kKindDevs, std::vector<std::uint8_t>(100, 0));
    peer_.send(kClassATxS, kKindDevs,
               build_output_device_list(std::vector<std::string>(12, "Speaker")));
    peer_.send(kClassARxS, kKindDevs, {});
    const std::optional<ViewEvent> rx = view_->wait("audio_rx_devices");
    const std::optional<ViewEvent> tx = view_->wait("audio_tx_devices");
    const std::optional<ViewEvent> empty = view_->wait("audio_rx_devices", 1);
    ASSERT_TRUE(rx && tx && empty);
    EXPECT_EQ(rx->names, (std::vector<std::string>{"Default", "", ""}));
    EXPECT_EQ(rx->value, 2);
    // Twelve speakers plus "Default" make 13 entries; no ten-entry cap as with video. value is the
    // stored audio_tx_device, 0.
    ASSERT_EQ(tx->names.size(), 13u);
    EXPECT_EQ(tx->names[0], "Default");
    EXPECT_EQ(tx->names[12], "Speaker");
    EXPECT_EQ(tx->value, 0);
    // An empty payload still gives a list holding only "Default".
    EXPECT_EQ(empty->names, std::vector<std::string>{"Default"});
}

TEST_F(ConnectionTest, AudioStreamsFollowBeginAndEnd) {
    open_session();
    const auto start = build_stream_start(StreamParams{0, 22050, 2});
    peer_.send(kClassARxS, kKindEnd);  // idle: nothing
    peer_.send(kClassARxS, kKindBgin, start);
    peer_.send(kClassARxS, kKindBgin, start);  // running: no second device
    peer_.send(kClassATxS, kKindBgin, start);
    sync_with_loop();
    // One output device plays the received stream and one input device captures the sent stream.
    // The repeated Bgin opened nothing more, so opens() is 2.
    EXPECT_EQ(audio_.opens(), 2);
    EXPECT_EQ(audio_.outputs_open(), 1);
    EXPECT_EQ(audio_.inputs_open(), 1);
    EXPECT_EQ(view_->count("audio_rx_stream"), 1);
    EXPECT_TRUE(view_->wait("audio_rx_stream")->flag);
    EXPECT_TRUE(view_->wait("audio_tx_stream")->flag);

    peer_.send(kClassARxS, kKindData, std::vector<std::uint8_t>(512, 0x11));
    audio_.set_input_auto_complete(true);  // the microphone keeps up, so the capture can close
    // Completing pending capture buffers lets the input stream close without waiting on the sound
    // card.
    audio_.complete_input(8);
    peer_.send(kClassARxS, kKindEnd);
    peer_.send(kClassATxS, kKindEnd);
    ASSERT_TRUE(view_->wait("audio_rx_stream", 1));
    ASSERT_TRUE(view_->wait("audio_tx_stream", 1));
    EXPECT_FALSE(view_->wait("audio_rx_stream", 1)->flag);
    EXPECT_FALSE(view_->wait("audio_tx_stream", 1)->flag);
    // End on each stream closes its device, and flag false reports the stream as stopped.
    EXPECT_EQ(audio_.outputs_open(), 0);
    EXPECT_EQ(audio_.inputs_open(), 0);
}

// A view that looks at the peer's socket the moment the local error arrives.
class ClosBeforeErrorView : public RecordingView {
public:
    // Holds the fixture's peer by reference, so it must not outlive that peer.
    explicit ClosBeforeErrorView(ScriptedPeer& peer) : peer_(peer) {}
    void on_local_error(std::string text) override {
        // A zero timeout only checks whether bytes are already waiting, so true means the client
        // sent Clos before it showed the error.
        clos_waiting_ = transport_wait_readable(peer_.transport(), 0);
        RecordingView::on_local_error(std::move(text));
    }
    std::atomic<bool> clos_waiting_{false};

private:
    ScriptedPeer& peer_;
};

TEST_F(ConnectionTest, FailingAudioDeviceSendsClosBeforeTheLocalError) {
    struct Case {
        FourCC stream;
        std::string text;
    };
    // A failed receive stream means the output device would not open, and a failed send stream
    // means the input device would not open.
    const Case cases[] = {{kClassARxS, "Can't open audio output device"},
                          {kClassATxS, "Can't open audio input device"}};
    audio_.refuse_input(true);
    audio_.refuse_output(true);
    auto view = std::make_shared<ClosBeforeErrorView>(peer_);
    // Replaced before open_session, because start() hands view_ to the connection.
    view_ = view;
    open_session();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(fourcc_text(cases[i].stream));
        // Reset for each case, so the second case is not passed by the first case's result.
        view->clos_waiting_ = false;
        peer_.send(cases[i].stream, kKindBgin, build_stream_start(StreamParams{0, 11025, 1}));
        const std::optional<ViewEvent> error = view_->wait("local_error", static_cast<int>(i));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text, cases[i].text);
        EXPECT_TRUE(view->clos_waiting_.load());
        ASSERT_TRUE(peer_.expect(cases[i].stream, kKindClos));
    }
    // A stream whose device failed is never reported as running.
    EXPECT_EQ(view_->count("audio_rx_stream") + view_->count("audio_tx_stream"), 0);
}

TEST_F(ConnectionTest, CapturedBlocksGoOutAndTheSourceEndIsTold) {
    open_session();
    // Three blocks of 1536 bytes. end_input marks the end of the source, so the capture runs dry
    // and the view hears source_ended.
    std::vector<std::uint8_t> pcm(1536 * 3, 0);
    audio_.feed_input(pcm);
    audio_.end_input();
    audio_.set_input_auto_complete(true);
    peer_.send(kClassATxS, kKindBgin, build_stream_start(StreamParams{0, 11025, 1}));
    ASSERT_TRUE(view_->wait("audio_tx_source_ended"));
    std::uint32_t coded = 0;
    // Data blocks are collected until 500 ms pass with nothing arriving. Every message in that
    // time must be a send-stream data block.
    while (std::optional<Message> block = peer_.receive(500ms)) {
        ASSERT_EQ(testing::describe(*block), "ATxS/Data");
        coded += block->payload_length();
    }
    // The payloads add up to a quarter of the input: 4608 bytes of PCM give 1152 bytes.
    EXPECT_EQ(coded, pcm.size() / 4);
}

TEST_F(ConnectionTest, ClosingTheClientWindowStoresChoicesAndSendsNothing) {
    open_session();
    open_video_window();
    handle_.post(QualityEditCommand{"33"});
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindSetQ));
    const auto start = build_stream_start(StreamParams{0, 11025, 1});
    peer_.send(kClassARxS, kKindBgin, start);
    peer_.send(kClassATxS, kKindBgin, start);
    ASSERT_TRUE(view_->wait("audio_tx_stream"));
    ASSERT_TRUE(view_->wait("audio_rx_stream"));

    // The five numbers are the choices to store: video device 4, receive device 1, send device 2,
    // receive format 5 and send format -1.
    handle_.post(ClientWindowCloseCommand{4, 1, 2, 5, -1});
    // The microphone keeps filling buffers, so the capture can close.
    for (int i = 0; i < 400 && !handle_.wait_ended(50ms); ++i) {
        audio_.complete_input(8);
    }
    ASSERT_TRUE(handle_.ended());
    // Closing the client window sends nothing to the server, not even a Disc or Clos; the peer
    // sees only the end of stream.
    EXPECT_TRUE(peer_.expect_closed());  // nothing arrived before the end of stream
    EXPECT_EQ(audio_.outputs_open(), 0);
    EXPECT_EQ(audio_.inputs_open(), 0);
    EXPECT_EQ(active_.load(), 0);
    EXPECT_EQ(view_->count("video_window_closed"), 1);
    // The open video window is closed as part of ending, and "ended" is the last event the view
    // gets.
    EXPECT_EQ(view_->events().back().name, "ended");
    const ContactFields stored = contact_->get();
    EXPECT_EQ(stored.video_device, 4);
    EXPECT_EQ(stored.audio_rx_device, 1);
    EXPECT_EQ(stored.audio_tx_device, 2);
    EXPECT_EQ(stored.audio_rx_format, 5);
    EXPECT_EQ(stored.audio_tx_format, -1);
    // The quality typed earlier in the session is stored along with the window's choices.
    EXPECT_EQ(stored.video_quality, 33);
    handle_.post(QualityEditCommand{"1"});  // after the end: dropped, no crash
}

}  // namespace
}  // namespace vantik

namespace vantik {
namespace {

// The header of a message and the first `part` bytes of its payload: the rest never comes.
std::vector<std::uint8_t> half_message(Transport& transport, FourCC class_code, FourCC kind_code,
                                       std::uint32_t length, std::size_t part) {
    // The header is big-endian magic, class and kind, then little-endian sequence, length and a
    // zero word. The payload is `part` bytes of 0x42, and the length field can promise more than
    // that.
    std::vector<std::uint8_t> bytes(kHeaderSize + part, 0x42);
    store_be32(bytes.data(), kMessageMagic);
    store_be32(bytes.data() + 4, class_code);
    store_be32(bytes.data() + 8, kind_code);
    // Takes the peer's next sequence number and advances it, so a message the peer sends after
    // this one stays in sequence.
    store_le32(bytes.data() + 12, transport.send_sequence++);
    store_le32(bytes.data() + 16, length);
    store_le32(bytes.data() + 20, 0);
    return bytes;
}

// A server stalls half-way through a frame: the windows' commands still act at once, the
// video window's close and Stop reach the server, the client window's close ends it.
TEST_F(ConnectionTest, CommandsActWhileAMessageIsHalfReceived) {
    // The server opens the video window without a client request; GetF still follows.
    open_session(default_contact(0));
    peer_.send(kClassVidS, kKindConn);
    ASSERT_TRUE(view_->wait("video_window_open"));
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindGetF));
    ASSERT_TRUE(
        peer_.send_raw(half_message(peer_.transport(), kClassVidS, kKindFram, 500000, 1000)));
    // Nothing goes out while the read is stalled, until a command comes.
    ASSERT_TRUE(peer_.expect_silence(200ms));
    handle_.post(VideoStartCommand{true, "", "", "", "", false});
    EXPECT_TRUE(peer_.expect(kClassVidS, kKindStop));
    handle_.post(VideoWindowCloseCommand{});
    EXPECT_TRUE(peer_.expect(kClassVidS, kKindDisc));
    handle_.post(ClientWindowCloseCommand{});
    // Ending works with the message still unfinished, and the stall is not reported as a loss.
    EXPECT_TRUE(handle_.wait_ended(20s));
    EXPECT_EQ(view_->count("lost"), 0);
}

// The rest of a message that came in pieces, with commands between them, is still read
// in step: the frame after the pause is shown.
TEST_F(ConnectionTest, AMessageInPiecesIsReadWholeAcrossCommands) {
    open_session(default_contact(0));
    peer_.send(kClassVidS, kKindConn);
    ASSERT_TRUE(view_->wait("video_window_open"));
    ASSERT_TRUE(peer_.expect(kClassVidS, kKindGetF));
    const std::vector<std::uint8_t> jpeg = jpeg_of_size(32, 24);
    // part 0 gives just the header, whose length field is the JPEG's size; the JPEG is appended
    // whole to the header.
    std::vector<std::uint8_t> bytes = half_message(peer_.transport(), kClassVidS, kKindFram,
                                                   static_cast<std::uint32_t>(jpeg.size()), 0);
    bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
    // The cut falls after the header and half of the JPEG, so a command is handled in the middle
    // of the payload.
    const std::size_t cut = kHeaderSize + jpeg.size() / 2;
    ASSERT_TRUE(peer_.send_raw(std::span(bytes).first(cut)));
    handle_.post(ZipCommand{false});
    // The ZIP announcement goes out while the client is mid-message, in the connection class.
    ASSERT_TRUE(peer_.expect(kClassConn, kKindZOff));
    ASSERT_TRUE(peer_.send_raw(std::span(bytes).subspan(cut)));
    const std::optional<ViewEvent> frame = view_->wait("video_frame");
    ASSERT_TRUE(frame);
    // Width 32 shows the second half was appended to the first in order, with no bytes lost or
    // read as a new header.
    EXPECT_EQ(frame->width, 32);
    EXPECT_EQ(view_->count("lost"), 0);
}

// A connection still logging in ends at once on a cancel, leaves the contact as it was and
// reports nothing; a login past its deadline is told once as a time-out.
TEST_F(ConnectionTest, LoginCanBeCancelledAndHasAnOverallDeadline) {
    const ContactFields before = default_contact(peer_.port());
    start(before);
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(peer_.expect(kClassConn, kKindPrev));
    peer_.send(kClassConn, kKindMedv);
    ASSERT_TRUE(peer_.expect(kClassAuth, kKindAuRq));
    // The cancel arrives while the client waits for the challenge after its auth request.
    handle_.post(CancelCommand{});
    ASSERT_TRUE(handle_.wait_ended(20s));
    EXPECT_EQ(view_->count("connect_error"), 0);
    // The contact is left exactly as it was, checked here by its video device.
    EXPECT_EQ(contact_->get().video_device, before.video_device);

    // The keep-alives of a server that answered "Medv" never end a login on their own.
    ScriptedPeer silent;
    auto view = std::make_shared<RecordingView>();
    ContactFields fields = default_contact(silent.port());
    ConnectionOptions options;
    // 400 ms of real time, not the fake clock: the options here have no ticks. The error text
    // shows it as 0.4 seconds.
    options.login_timeout_ms = 400;
    ConnectionHandle handle =
        start_connection(std::make_shared<Contact>(fields), view, audio_, active_, options);
    ASSERT_TRUE(silent.accept());
    ASSERT_TRUE(silent.expect(kClassConn, kKindPrev));
    silent.send(kClassConn, kKindMedv);
    // Up to three keep-alives, stopping early if the thread has already ended.
    for (int i = 0; i < 3 && !handle.ended(); ++i) {
        silent.send(kClassAux, kKindKpAl);
    }
    ASSERT_TRUE(handle.wait_ended(20s));
    const std::optional<ViewEvent> error = view->wait("connect_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "Login timed out: no login within 0.4 seconds");
    // The time-out is reported once, with no second error as the socket closes.
    EXPECT_EQ(view->count("connect_error"), 1);
}

// The time the password question takes is not counted against the login's deadline.
TEST_F(ConnectionTest, PasswordQuestionTimeIsNotCountedAgainstTheLoginDeadline) {
    // A person who takes longer to type than the whole login may last.
    class SlowTypist : public RecordingView {
    public:
        // Sleeps 2500 ms, longer than the 1500 ms login deadline, before answering from the queue.
        bool ask_password(std::string& text, bool& save) override {
            std::this_thread::sleep_for(2500ms);
            return RecordingView::ask_password(text, save);
        }
    };
    auto view = std::make_shared<SlowTypist>();
    view->queue_password("secret");
    ConnectionOptions options;
    // Had the question's time counted, the 2500 ms answer would pass this deadline and end the
    // login with a time-out.
    options.login_timeout_ms = 1500;
    ConnectionHandle handle = start_connection(
        std::make_shared<Contact>(default_contact(peer_.port())), view, audio_, active_, options);
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(peer_.login_with_password("secret"));
    EXPECT_TRUE(view->wait("client_window"));
    EXPECT_EQ(view->count("connect_error"), 0);
    handle.post(ClientWindowCloseCommand{});
    EXPECT_TRUE(handle.wait_ended(20s));
}

// A second challenge before the verdict breaks the protocol: no second password question,
// no "Access denied".
TEST_F(ConnectionTest, SecondChallengeBeforeTheVerdictIsAProtocolError) {
    view_->queue_password("one");
    // A second password is queued so that any second question could be answered; prompts() shows
    // it never was.
    view_->queue_password("two");
    start(default_contact(peer_.port()));
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(peer_.expect(kClassConn, kKindPrev));
    peer_.send(kClassConn, kKindMedv);
    ASSERT_TRUE(peer_.expect(kClassAuth, kKindAuRq));
    // Both challenges have the same contents; the second is refused because of when it arrives,
    // not what it holds.
    const std::vector<std::uint8_t> challenge(kChallengeSize, 7);
    peer_.send(kClassAuth, kKindChal, challenge);
    ASSERT_TRUE(peer_.expect(kClassAuth, kKindResp));
    peer_.send(kClassAuth, kKindChal, challenge);
    ASSERT_TRUE(handle_.wait_ended(20s));
    EXPECT_EQ(view_->prompts().size(), 1u);
    ASSERT_TRUE(view_->wait("protocol_error"));
    const std::optional<ViewEvent> error = view_->wait("connect_error");
    ASSERT_TRUE(error);
    // The protocol error text reaches the connect error too, after the protocol_error event.
    EXPECT_EQ(error->text,
              "Protocol error: A second challenge came before the verdict on the password");
}

// Sound streams no device takes and blocks of more than a second break the protocol: the
// view hears why, and the link is given up.
TEST_F(ConnectionTest, SoundStreamsOutsideTheDevicesRangeAreProtocolErrors) {
    struct Case {
        const char* what;
        StreamParams params;
        // With block 0, only the stream start is sent. Otherwise a data block of that size follows
        // once the stream is running.
        std::uint32_t block;  // 0: no block
        const char* text;
    };
    const Case cases[] = {
        {"1000 Hz",
         {-1, 1000, 1},
         0,
         "Sound stream of 1000 Hz, 1 channels refused: 4000 to 192000 Hz, 1 or 2 channels"},
        {"192001 Hz",
         {-1, 192001, 2},
         0,
         "Sound stream of 192001 Hz, 2 channels refused: 4000 to 192000 Hz, 1 or 2 channels"},
        {"three channels",
         {-1, 11025, 3},
         0,
         "Sound stream of 11025 Hz, 3 channels refused: 4000 to 192000 Hz, 1 or 2 channels"},
        {"a block of 128 KiB at 11025 Hz",
         {-1, 11025, 1},
         128 * 1024,
         "Sound block of 131072 bytes refused: more than a second of sound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh peer and view for each case, since each one ends its link.
        ScriptedPeer peer;
        auto view = std::make_shared<RecordingView>();
        ContactFields fields = default_contact(peer.port());
        ConnectionHandle handle =
            start_connection(std::make_shared<Contact>(fields), view, audio_, active_, {});
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.login());
        ASSERT_TRUE(view->wait("client_window"));
        peer.send(kClassARxS, kKindBgin, build_stream_start(c.params));
        if (c.block != 0) {
            ASSERT_TRUE(view->wait("audio_rx_stream"));
            peer.send(kClassARxS, kKindData, std::vector<std::uint8_t>(c.block, 0x11));
        }
        const std::optional<ViewEvent> error = view->wait("protocol_error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text, c.text);
        EXPECT_TRUE(view->wait("lost"));
        handle.post(ClientWindowCloseCommand{});
        EXPECT_TRUE(handle.wait_ended(20s));
        // No output device stays open after a refused stream, whether it was refused at the start
        // or at the block.
        EXPECT_EQ(audio_.outputs_open(), 0);
    }
}

// A picture over the bound is refused before it is decoded, told once per stream.
TEST_F(ConnectionTest, PictureOverTheBoundIsToldOnce) {
    // The window is opened and a stream begun, so the bound is checked once for that stream.
    open_session(default_contact(0));
    peer_.send(kClassVidS, kKindConn);
    ASSERT_TRUE(view_->wait("video_window_open"));
    peer_.send(kClassVidS, kKindBgin);
    // 4097 x 4097 is 16785409 pixels, just over 4096 x 4096 = 16777216.
    const std::vector<std::uint8_t> huge = jpeg_of_size(4097, 4097);
    peer_.send(kClassVidS, kKindFram, huge);
    peer_.send(kClassVidS, kKindFram, huge);
    // A picture within the bound is still shown after the refused ones.
    peer_.send(kClassVidS, kKindFram, jpeg_of_size(32, 24));
    ASSERT_TRUE(view_->wait("video_frame"));
    const std::optional<ViewEvent> error = view_->wait("local_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text,
              "Picture of 4097 x 4097 pixels refused: at most 16777216 pixels (4096 x 4096)");
    // Two oversized frames in one stream give only one local error.
    EXPECT_EQ(view_->count("local_error"), 1);
}

}  // namespace
}  // namespace vantik
