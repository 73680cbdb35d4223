/*
 * Tests the message Transport from end to end: framing of outgoing messages, compression in both
 * directions, refusal of malformed or oversized input, per-kind limits, time limits and cancel,
 * stepwise reception, readiness waits and real TCP connections. Most tests feed one end of a
 * SocketPair with exact header and payload bytes, or read exactly what the Transport wrote. They
 * then check the Transport's sequence numbers and byte counters. zlib is called directly to make
 * and unpack compressed payloads, so expected bytes do not come from the code under test.
 */
#include "core/protocol/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "core/protocol/catalogue.h"
#include "platform/ipv6_loopback.h"
#include "protocol/socket_pair.h"

namespace vantik {
namespace {

using test::Bytes;
using test::concat;
using test::header_bytes;
using test::SocketPair;

Bytes filled(std::size_t n, std::uint8_t value) {
    return Bytes(n, value);
}

// A fixed seed gives the same bytes on every call, so two calls with the same size compare equal.
// These are also the payloads the compression cases expect not to shrink.
Bytes random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 engine(seed);
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(engine());
    }
    return bytes;
}

// compressBound sizes the buffer for the worst case, and the buffer is then cut to the size
// compress2 reports, at level 6.
Bytes deflated(const Bytes& data) {
    uLongf size = compressBound(data.size());
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 6), Z_OK);
    out.resize(size);
    return out;
}

// size must be at least the inflated length; the result is cut to what uncompress actually wrote.
Bytes inflated(const Bytes& data, std::size_t size) {
    Bytes out(size);
    uLongf got = size;
    EXPECT_EQ(uncompress(out.data(), &got, data.data(), data.size()), Z_OK);
    out.resize(got);
    return out;
}

// --- Sending -------------------------------------------------------------------------

TEST(TransportSend, MessagesWithoutPayloadAreBareHeadersWithRisingSequence) {
    SocketPair pair;
    ASSERT_TRUE(send_simple_message(*pair.transport, kClassConn, kKindPrev));
    ASSERT_TRUE(send_simple_message(*pair.transport, kClassAux, kKindKpAl));

    // Two bare 24-byte headers with sequences 0 and 1 and nothing between them, so 48 bytes in
    // all.
    Bytes expected = concat(header_bytes("Conn", "Prev", 0, 0), header_bytes("Aux ", "KpAl", 1, 0));
    EXPECT_EQ(pair.read(48), expected);
    EXPECT_EQ(pair.transport->send_sequence, 2u);
    EXPECT_EQ(pair.transport->bytes_sent, 48u);
    EXPECT_EQ(pair.unread_by_transport(), 0u);
}

TEST(TransportSend, SequenceCountsEarlierMessagesAndIsLittleEndian) {
    SocketPair pair;
    // A raised starting sequence shows that the field goes out as given, lowest byte first, and
    // then goes up by one.
    pair.transport->send_sequence = 0x01020304;
    Bytes payload = {'h', 'i'};
    ASSERT_TRUE(send_message(*pair.transport, {kClassAux, kKindMsg, payload}));
    // The 24-byte header plus the two payload bytes.
    Bytes wire = pair.read(26);
    EXPECT_EQ(wire, concat(header_bytes("Aux ", "Msg ", 0x01020304, 2), payload));
    EXPECT_EQ(wire[12], 0x04);  // lowest byte first
    EXPECT_EQ(pair.transport->send_sequence, 0x01020305u);
}

struct CompressionCase {
    const char* name;
    Bytes payload;
    // Copied into the transport's compression_off; nonzero turns compression off for sending.
    int compression_off;
    bool compressed;
};

void PrintTo(const CompressionCase& c, std::ostream* os) {
    *os << c.name;
}

class TransportCompression : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(TransportCompression, CompressesOnlyFrom80BytesWhenItSavesAByte) {
    const CompressionCase& c = GetParam();
    SocketPair pair;
    pair.transport->compression_off = c.compression_off;
    // The sender runs on its own thread, so a large payload cannot fill the socket buffers and
    // block before the test reads.
    std::thread sender([&] {
        EXPECT_TRUE(send_message(*pair.transport, {kClassVidS, kKindFram, c.payload}));
    });
    Bytes header = pair.read(kHeaderSize);
    ASSERT_EQ(header.size(), kHeaderSize);
    // The payload length is at 16 and the uncompressed length at 20; the second stays 0 for a
    // plain payload.
    std::uint32_t length = load_le32(header.data() + 16);
    std::uint32_t uncompressed = load_le32(header.data() + 20);
    Bytes body = pair.read(length);
    sender.join();

    if (c.compressed) {
        EXPECT_EQ(uncompressed, c.payload.size());
        EXPECT_LT(length, c.payload.size());
        EXPECT_EQ(inflated(body, uncompressed), c.payload);
    } else {
        EXPECT_EQ(uncompressed, 0u);
        EXPECT_EQ(body, c.payload);
    }
    // bytes_sent counts the header plus the payload as it went out, compressed or not.
    EXPECT_EQ(pair.transport->bytes_sent, kHeaderSize + length);
}

// 79 zero bytes stay plain while 80 compress; random data does not shrink here and so stays plain;
// compression_off set to 1 keeps even 1000 zeros plain.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportCompression,
    ::testing::Values(CompressionCase{"zeros79", filled(79, 0), 0, false},
                      CompressionCase{"zeros80", filled(80, 0), 0, true},
                      CompressionCase{"random80", random_bytes(80), 0, false},
                      CompressionCase{"random100k", random_bytes(100 * 1024), 0, false},
                      CompressionCase{"letters100k", filled(100 * 1024, 'a'), 0, true},
                      CompressionCase{"zeros1000Off", filled(1000, 0), 1, false}),
    [](const auto& entry) { return std::string(entry.param.name); });

TEST(TransportSend, FailedSendKeepsSequenceNumber) {
    SocketPair pair;
    // Closing the peer first makes every send fail, and neither failure may advance send_sequence.
    pair.close_peer();
    EXPECT_FALSE(send_simple_message(*pair.transport, kClassAux, kKindKpAl));
    EXPECT_FALSE(send_message(*pair.transport, {kClassAux, kKindMsg, filled(10, 'x')}));
    EXPECT_EQ(pair.transport->send_sequence, 0u);
}

TEST(TransportSend, BytesOfAHalfFailedSendStayCounted) {
    SocketPair pair;
    // Compression is off so the 4 MiB of ones go out at full size instead of shrinking to fit the
    // buffers.
    pair.transport->compression_off = 1;
    constexpr std::size_t kPayload = 4 * 1024 * 1024;  // far more than the socket buffers
    constexpr std::size_t kTaken = 10000;
    Bytes payload = filled(kPayload, 1);
    // The peer takes 10000 bytes and then closes while the send is still blocked on the rest.
    // bytes_sent must count what left but stay below header plus payload.
    std::thread peer([&] {
        EXPECT_EQ(pair.read(kTaken).size(), kTaken);
        pair.close_peer();
    });
    EXPECT_FALSE(send_message(*pair.transport, {kClassVidS, kKindFram, payload}));
    peer.join();
    EXPECT_GE(pair.transport->bytes_sent, kTaken);
    EXPECT_LT(pair.transport->bytes_sent, kHeaderSize + kPayload);
    EXPECT_EQ(pair.transport->send_sequence, 0u);
}

// --- Receiving -----------------------------------------------------------------------

TEST(TransportReceive, MessageWithoutPayloadArrivesEmpty) {
    SocketPair pair;
    pair.write(header_bytes("Aux ", "KpAl", 0, 0));
    Message out;
    ASSERT_TRUE(receive_message(*pair.transport, out));
    EXPECT_EQ(out.class_code, kClassAux);
    EXPECT_EQ(out.kind_code, kKindKpAl);
    EXPECT_EQ(out.payload_length(), 0u);
    // After one message the next expected sequence is 1, and the 24 header bytes are counted.
    EXPECT_EQ(pair.transport->receive_sequence, 1u);
    EXPECT_EQ(pair.transport->bytes_received, 24u);
}

struct IncomingCase {
    const char* name;
    Bytes wire;
    int compression_off;
    Bytes payload;  // as the application must see it
};

void PrintTo(const IncomingCase& c, std::ostream* os) {
    *os << c.name;
}

class TransportIncoming : public ::testing::TestWithParam<IncomingCase> {};

TEST_P(TransportIncoming, DeliversThePayloadAsSent) {
    const IncomingCase& c = GetParam();
    SocketPair pair;
    // compression_off only affects sending; compressed input must still be inflated while it is
    // set.
    pair.transport->compression_off = c.compression_off;
    pair.write(c.wire);
    Message out;
    ASSERT_TRUE(receive_message(*pair.transport, out));
    EXPECT_EQ(out.class_code, kClassVidS);
    EXPECT_EQ(out.kind_code, kKindFram);
    EXPECT_EQ(out.payload, c.payload);
    EXPECT_EQ(pair.transport->receive_sequence, 1u);
    // bytes_received counts wire bytes, the compressed size included, not the inflated size.
    EXPECT_EQ(pair.transport->bytes_received, c.wire.size());
}

Bytes plain_wire(const Bytes& payload) {
    return concat(header_bytes("VidS", "Fram", 0, static_cast<std::uint32_t>(payload.size())),
                  payload);
}

// claimed_size goes into the header's uncompressed-length field and may differ from the data's
// true size.
Bytes packed_wire(const Bytes& payload, std::uint32_t claimed_size) {
    Bytes packed = deflated(payload);
    return concat(
        header_bytes("VidS", "Fram", 0, static_cast<std::uint32_t>(packed.size()), claimed_size),
        packed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportIncoming,
    ::testing::Values(
        IncomingCase{"plain", plain_wire(random_bytes(500)), 0, random_bytes(500)},
        IncomingCase{"compressed", packed_wire(filled(5000, 'z'), 5000), 0, filled(5000, 'z')},
        IncomingCase{"compressedWhileLocalSwitchOff", packed_wire(filled(5000, 'z'), 5000), 1,
                     filled(5000, 'z')},
        // A stream that inflates to less than the header says is taken at its real size.
        IncomingCase{"compressedSmallerThanClaimed", packed_wire(filled(300, 'q'), 400), 0,
                     filled(300, 'q')}),
    [](const auto& entry) { return std::string(entry.param.name); });

struct MalformedCase {
    const char* name;
    Bytes wire;
    // The header is checked before any payload is read. A bad magic, sequence or length leaves the
    // 10 payload bytes in the socket, while truncated or corrupt payloads are consumed and leave
    // 0.
    std::size_t left_unread;  // bytes the receive must not consume
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class TransportMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(TransportMalformed, FailsWithoutDeliveringOrAdvancing) {
    const MalformedCase& c = GetParam();
    SocketPair pair;
    // The expected sequence is 5, so headers carrying 4 or 6 are out of order.
    pair.transport->receive_sequence = 5;
    pair.write(c.wire);
    pair.end_peer_writes();  // a receive that reads on ends instead of hanging

    Message out;
    // out is filled in first, so the test sees that a failed receive clears class, kind and
    // payload instead of leaving old values.
    out.class_code = kClassAux;
    out.payload = filled(3, 1);
    EXPECT_FALSE(receive_message(*pair.transport, out));
    EXPECT_EQ(out.class_code, 0u);
    EXPECT_EQ(out.kind_code, 0u);
    EXPECT_TRUE(out.payload.empty());
    EXPECT_EQ(pair.transport->receive_sequence, 5u);
    EXPECT_EQ(pair.unread_by_transport(), c.left_unread);
}

const Bytes kTen = filled(10, 'p');

Bytes packed_bytes(const Bytes& data) {
    return deflated(data);
}

Bytes wire_with(Bytes header, const Bytes& payload) {
    return concat(std::move(header), payload);
}

// zlibLargerThanClaimed inflates 200 bytes against a claim of 100 and must fail. corruptZlib
// offers ten 'p' bytes as a compressed stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportMalformed,
    ::testing::
        Values(MalformedCase{"wrongMagic",
                             wire_with(header_bytes("Aux ", "Msg ", 5, 10, 0, 0x566E7433), kTen),
                             10},
               MalformedCase{"sequenceAhead", wire_with(header_bytes("Aux ", "Msg ", 6, 10), kTen),
                             10},
               MalformedCase{"sequenceRepeated",
                             wire_with(header_bytes("Aux ", "Msg ", 4, 10), kTen), 10},
               MalformedCase{"payloadAboveCap",
                             wire_with(header_bytes("VidS", "Fram", 5, kMaxPayload + 1), kTen), 10},
               MalformedCase{"payloadLengthHuge",
                             wire_with(header_bytes("VidS", "Fram", 5, 0xFFFFFFFFu), kTen), 10},
               MalformedCase{"uncompressedAboveCap",
                             wire_with(header_bytes("VidS", "Fram", 5, 10, kMaxPayload + 1), kTen),
                             10},
               MalformedCase{"truncatedHeader",
                             [] {
                                 Bytes header = header_bytes("Aux ", "KpAl", 5, 0);
                                 // Keeps 13 of the 24 header bytes, after which the stream ends.
                                 header.resize(13);
                                 return header;
                             }(),
                             0},
               MalformedCase{"truncatedPayload",
                             wire_with(header_bytes("Aux ", "Msg ", 5, 100), kTen), 0},
               MalformedCase{"corruptZlib",
                             wire_with(header_bytes("VidS", "Fram", 5, 10, 200), kTen), 0},
               MalformedCase{"zlibLargerThanClaimed",
                             wire_with(header_bytes("VidS", "Fram", 5,
                                                    static_cast<std::uint32_t>(
                                                        packed_bytes(filled(200, 'x')).size()),
                                                    100),
                                       packed_bytes(filled(200, 'x'))),
                             0},
               MalformedCase{
                   "zlibTruncated",
                   [] {
                       Bytes packed = packed_bytes(random_bytes(300));
                       // Drops the last 8 bytes of the compressed stream, so it cannot inflate to
                       // the 300 claimed.
                       packed.resize(packed.size() - 8);
                       return wire_with(
                           header_bytes("VidS", "Fram", 5,
                                        static_cast<std::uint32_t>(packed.size()), 300),
                           packed);
                   }(),
                   0}),
    [](const auto& entry) { return std::string(entry.param.name); });

TEST(TransportReceive, LoweredCapRefusesLongerPayloadsAndTakesTheLimitItself) {
    SocketPair pair;
    // max_payload lowers the cap, and a payload of exactly 100 bytes still passes.
    pair.transport->max_payload = 100;
    pair.write(wire_with(header_bytes("ATxS", "Data", 0, 100), filled(100, 'd')));
    Message out;
    ASSERT_TRUE(receive_message(*pair.transport, out));
    EXPECT_EQ(out.payload_length(), 100u);

    const Bytes big = filled(300, 'z');
    const Bytes packed = packed_bytes(big);
    // The compressed size is under the cap; what must be refused is the claimed 300 inflated
    // bytes.
    ASSERT_LE(packed.size(), 100u);
    pair.write(wire_with(
        header_bytes("ATxS", "Data", 1, static_cast<std::uint32_t>(packed.size()), 300), packed));
    EXPECT_FALSE(receive_message(*pair.transport, out));
    // The refused message does not move the sequence past the one already accepted.
    EXPECT_EQ(pair.transport->receive_sequence, 1u);
}

TEST(TransportReceive, RefusedCompressionFailsBeforeInflatingAndPlainStillPasses) {
    SocketPair pair;
    // With refuse_compressed set, a plain message still passes, but a compressed one fails before
    // it is inflated.
    pair.transport->refuse_compressed = true;
    pair.write(wire_with(header_bytes("Auth", "Resp", 0, 16), filled(16, 'r')));
    Message out;
    ASSERT_TRUE(receive_message(*pair.transport, out));
    EXPECT_EQ(out.payload_length(), 16u);

    const Bytes packed = packed_bytes(filled(16, 'r'));
    pair.write(wire_with(
        header_bytes("Auth", "Resp", 1, static_cast<std::uint32_t>(packed.size()), 16), packed));
    EXPECT_FALSE(receive_message(*pair.transport, out));
    EXPECT_EQ(pair.transport->receive_sequence, 1u);
}

TEST(TransportReceive, BytesOfAHalfFailedReceiveStayCounted) {
    SocketPair pair;
    pair.write(wire_with(header_bytes("Aux ", "Msg ", 0, 100), filled(50, 'm')));
    pair.close_peer();
    Message out;
    EXPECT_FALSE(receive_message(*pair.transport, out));
    // The 24 header bytes plus 50 of the 100 payload bytes make 74 counted, while the sequence
    // stays at 0.
    EXPECT_EQ(pair.transport->bytes_received, 74u);
    EXPECT_EQ(pair.transport->receive_sequence, 0u);
}

TEST(TransportReceive, MessageOverItsKindsLimitIsReadPastAndTheNextArrives) {
    SocketPair pair;
    // VidS messages may carry up to 1000 bytes and every other class 10.
    pair.transport->payload_limit = [](FourCC class_code, FourCC) {
        return class_code == fourcc("VidS") ? 1000u : 10u;
    };
    const Bytes packed = packed_bytes(filled(5000, 'b'));
    // This Aux message inflates to 5000 bytes and the next carries 11 plain bytes; both are over
    // 10, so each is read past and delivered with class 0 and an empty payload.
    pair.write(wire_with(
        header_bytes("Aux ", "Msg ", 0, static_cast<std::uint32_t>(packed.size()), 5000), packed));
    pair.write(wire_with(header_bytes("Aux ", "Msg ", 1, 11), filled(11, 'l')));
    pair.write(wire_with(header_bytes("VidS", "Fram", 2, 500), filled(500, 'f')));
    // The 500-byte frame after them still arrives intact, which shows that reading past kept the
    // stream in step.
    for (std::uint32_t expected : {0u, 0u, 500u}) {
        Message out;
        ASSERT_TRUE(receive_message(*pair.transport, out));
        EXPECT_EQ(out.payload_length(), expected);
        EXPECT_EQ(out.class_code, expected ? fourcc("VidS") : 0u);
    }
    EXPECT_EQ(pair.transport->receive_sequence, 3u);
    // Reading past an over-limit message is not a failure.
    EXPECT_FALSE(pair.transport->failed);
}

// A send the peer never reads and a receive the peer never completes: each ends with
// the message's time limit, or at once when the cancel descriptor becomes readable, and
// leaves the transport marked failed.
TEST(TransportBounds, StuckSendsAndReceivesEndByDeadlineOrCancel) {
    // 8 MiB is far more than the socket buffers hold, so the send stays blocked until the deadline
    // or the cancel.
    const Bytes big(8u << 20, 0x5A);
    const struct {
        const char* name;
        bool send;
        bool cancel;
    } cases[] = {
        {"send, deadline", true, false},
        {"send, cancel", true, true},
        {"receive, deadline", false, false},
        {"receive, cancel", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const int cancel = ::eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(cancel, 0);
        pair.transport->cancel_fd = cancel;
        pair.transport->compression_off = 1;
        // With cancel the limit is 60 s, so only the cancel can end the wait in time. Without it
        // the 300 ms limit ends it.
        pair.transport->message_timeout_ms = c.cancel ? 60000 : 300;
        // Taken before the canceller starts its 300 ms, however late this thread runs on.
        const auto started = std::chrono::steady_clock::now();
        std::thread canceller([&] {
            if (c.cancel) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                const std::uint64_t one = 1;
                // Adding 1 to the eventfd counter, an 8-byte value, makes the cancel descriptor
                // readable.
                EXPECT_EQ(::write(cancel, &one, sizeof one), 8);
            }
        });
        bool ok = true;
        if (c.send) {
            ok =
                send_message(*pair.transport, OutgoingMessage{fourcc("VidS"), fourcc("Fram"), big});
        } else {
            // Only 50 of the 100 payload bytes arrive, so the receive waits for the rest.
            pair.write(wire_with(header_bytes("Aux ", "Msg ", 0, 100), filled(50, 'm')));
            Message out;
            ok = receive_message(*pair.transport, out);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        canceller.join();
        EXPECT_FALSE(ok);
        EXPECT_TRUE(pair.transport->failed);
        // The floor is a little below 300 ms, because both the time limit and the canceller's
        // sleep are 300 ms.
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(10));
        // transport_cancelled tells a cancelled failure apart from a timed-out one.
        EXPECT_EQ(transport_cancelled(*pair.transport), c.cancel);
        ::close(cancel);
    }
}

// A message taken in steps: each step takes what has arrived and never waits; the message
// comes whole once its last byte is there, compressed or read past as in one go, and the
// next one follows in step.
TEST(TransportSteps, AMessageArrivesInStepsWithoutWaiting) {
    SocketPair pair;
    pair.transport->payload_limit = [](FourCC class_code, FourCC) {
        return class_code == fourcc("VidS") ? 100000u : 10u;
    };
    const Bytes frame = random_bytes(30000);
    const Bytes wire = wire_with(header_bytes("VidS", "Fram", 0, 30000), frame);
    const Bytes packed = packed_bytes(filled(5000, 'b'));
    Bytes rest = wire_with(
        header_bytes("Aux ", "Msg ", 1, static_cast<std::uint32_t>(packed.size()), 5000), packed);
    // A VidS message with no payload follows the compressed over-limit Aux message in the same
    // write.
    const Bytes tail = wire_with(header_bytes("VidS", "Fram", 2, 0), {});
    rest.insert(rest.end(), tail.begin(), tail.end());

    MessageReader reader;
    Message out;
    // With nothing written, a step returns pending at once and the reader has not started.
    EXPECT_EQ(receive_step(*pair.transport, reader, out), ReceiveStep::pending);
    EXPECT_FALSE(reader.started());
    for (const std::size_t cut : {std::size_t{10}, std::size_t{24}, std::size_t{1000}}) {
        // header_received + body_received is how far the reader has got, so the writes cover bytes
        // 0–10, 10–24 and 24–1000 of the frame. Each step takes what has arrived and returns
        // pending.
        pair.write(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(reader.header_received +
                                                                    reader.body_received),
                         wire.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_EQ(receive_step(*pair.transport, reader, out), ReceiveStep::pending) << cut;
        EXPECT_TRUE(reader.started());
    }
    pair.write(Bytes(wire.begin() + 1000, wire.end()));
    // A small budget takes the rest over several steps.
    int steps = 0;
    ReceiveStep step = ReceiveStep::pending;
    while (step == ReceiveStep::pending && steps < 1000) {
        // The 4096 passed here limits how much one step takes, so the remaining bytes of the
        // 30000-byte frame take several steps.
        step = receive_step(*pair.transport, reader, out, 4096);
        ++steps;
    }
    ASSERT_EQ(step, ReceiveStep::complete);
    EXPECT_GT(steps, 2);
    EXPECT_EQ(out.payload, frame);
    // After a complete message the reader is reset and ready for the next one.
    EXPECT_FALSE(reader.started());

    pair.write(rest);
    // rest holds two whole messages, and each step delivers only one of them.
    ASSERT_EQ(receive_step(*pair.transport, reader, out), ReceiveStep::complete);
    EXPECT_EQ(out.class_code, 0u);  // over its kind's limit: read past
    ASSERT_EQ(receive_step(*pair.transport, reader, out), ReceiveStep::complete);
    EXPECT_EQ(out.class_code, fourcc("VidS"));
    EXPECT_EQ(pair.transport->receive_sequence, 3u);
    // Nothing is left to read, so the step returns pending without waiting.
    EXPECT_EQ(receive_step(*pair.transport, reader, out), ReceiveStep::pending);
}

// A half message fails once it is not whole by its deadline, and at once on a wrong
// header or the peer's close; failed steps mark the transport and deliver nothing.
TEST(TransportSteps, AHalfMessageFailsByItsDeadlineOrTheStreamsEnd) {
    const struct {
        const char* name;
        Bytes bytes;
        bool close;
    } cases[] = {
        {"stalled half-way", wire_with(header_bytes("Aux ", "Msg ", 0, 100), filled(50, 'm')),
         false},
        {"wrong sequence", header_bytes("Aux ", "Msg ", 5, 0), false},
        {"closed half-way", header_bytes("Aux ", "Msg ", 0, 100), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // A 200 ms limit lets the stalled half message fail quickly; the wrong sequence and the
        // closed stream must fail without waiting for it.
        pair.transport->message_timeout_ms = 200;
        pair.write(c.bytes);
        if (c.close) {
            pair.end_peer_writes();
        }
        MessageReader reader;
        Message out;
        ReceiveStep step = ReceiveStep::pending;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Steps are polled every 10 ms, with a 20 s bound so a step that never fails cannot hang
        // the test.
        while (step == ReceiveStep::pending && std::chrono::steady_clock::now() < until) {
            step = receive_step(*pair.transport, reader, out);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(step, ReceiveStep::failed);
        EXPECT_TRUE(pair.transport->failed);
        EXPECT_EQ(pair.transport->receive_sequence, 0u);
        EXPECT_TRUE(out.payload.empty());
    }
}

// --- Waiting -------------------------------------------------------------------------

TEST(TransportWait, PollsReportsDataAndReportsPeerClose) {
    SocketPair pair;
    // With nothing written, a 0 ms wait polls once and a 20 ms wait times out.
    EXPECT_FALSE(transport_wait_readable(*pair.transport, 0));
    EXPECT_FALSE(transport_wait_readable(*pair.transport, 20));

    pair.write(header_bytes("Aux ", "KpAl", 0, 0));
    EXPECT_TRUE(transport_wait_readable(*pair.transport, 0));
    Message out;
    ASSERT_TRUE(receive_message(*pair.transport, out));
    // Once the message has been read, no data is left waiting.
    EXPECT_FALSE(transport_wait_readable(*pair.transport, 0));

    pair.close_peer();
    // A closed peer counts as readable, so the wait returns true and the receive then fails at the
    // end of the stream.
    EXPECT_TRUE(transport_wait_readable(*pair.transport, 10000));
    EXPECT_FALSE(receive_message(*pair.transport, out));
}

TEST(TransportWait, WakesWhenDataArrivesDuringTheWait) {
    SocketPair pair;
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.write(header_bytes("Aux ", "KpAl", 0, 0));
    });
    // The wait may last up to 60 s but must return as soon as the header arrives about 50 ms in.
    EXPECT_TRUE(transport_wait_readable(*pair.transport, 60000));
    peer.join();
}

// --- Real TCP over loopback ----------------------------------------------------------

// A listening socket on 127.0.0.1 (or `local`) with a kernel-chosen port.
struct Listener {
    int sock = -1;
    int port = 0;
    // Binding port 0 lets the kernel choose a free port, and getsockname reads it back into port.
    explicit Listener(const IpAddress& local = ipv4_address(INADDR_LOOPBACK)) {
        sock = ::socket(local.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t size = to_socket_address(local, 0, address);
        EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(sock, 4), 0);
        size = sizeof address;
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
        from_socket_address(reinterpret_cast<sockaddr&>(address), &port);
    }
    ~Listener() { close(); }
    void close() {
        if (sock >= 0) {
            ::close(sock);
            sock = -1;
        }
    }
};

// True only when getsockopt succeeds and TCP_NODELAY is on.
bool no_delay(int sock) {
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

TEST(TransportTcp, ConnectAndAdoptSetNoDelayAndStartAtZero) {
    Listener listener;
    auto client = transport_connect(ipv4_address(INADDR_LOOPBACK), listener.port);
    ASSERT_NE(client, nullptr);
    // The accepted descriptor is adopted as the server end, and adopting must turn on no-delay
    // too.
    auto server = transport_adopt(::accept(listener.sock, nullptr, nullptr),
                                  ipv4_address(INADDR_LOOPBACK), 0);
    EXPECT_TRUE(no_delay(client->sock));
    EXPECT_TRUE(no_delay(server->sock));
    EXPECT_EQ(client->address, ipv4_address(INADDR_LOOPBACK));
    EXPECT_EQ(client->port, listener.port);
    EXPECT_EQ(client->compression_off, 0);
    // All four counters are unsigned, so a zero sum means each one is zero.
    EXPECT_EQ(client->bytes_sent + client->bytes_received + client->send_sequence +
                  client->receive_sequence,
              0u);

    transport_close(std::move(client));
    Message out;
    EXPECT_TRUE(transport_wait_readable(*server, 10000));
    EXPECT_FALSE(receive_message(*server, out));  // the client's close ends the stream
    transport_close(std::move(server));
}

TEST(TransportTcp, ConnectsOverIpv6Loopback) {
    if (!testing::has_ipv6_loopback()) {
        GTEST_SKIP() << testing::kNoIpv6Loopback;
    }
    Listener listener(ipv6_loopback());
    auto client = transport_connect(ipv6_loopback(), listener.port);
    ASSERT_NE(client, nullptr);
    auto server = transport_adopt(::accept(listener.sock, nullptr, nullptr), ipv6_loopback(), 0);
    EXPECT_EQ(client->address, ipv6_loopback());
    EXPECT_EQ(client->port, listener.port);
    EXPECT_TRUE(no_delay(client->sock));
    const Bytes payload = filled(200, 'v');
    ASSERT_TRUE(send_message(*client, OutgoingMessage{kClassAux, kKindMsg, payload}));
    Message received;
    ASSERT_TRUE(receive_message(*server, received));
    EXPECT_EQ(received.payload, payload);
    transport_close(std::move(client));
    transport_close(std::move(server));
}

TEST(TransportTcp, ConnectToAClosedPortFails) {
    Listener listener;
    int port = listener.port;
    // Closing the listener leaves nothing on the port, so the connection is refused and
    // transport_connect gives null.
    listener.close();
    EXPECT_EQ(transport_connect(ipv4_address(INADDR_LOOPBACK), port), nullptr);
}

TEST(TransportTcp, RoundTripsEveryPayloadSizeWithMatchingCounters) {
    Listener listener;
    auto client = transport_connect(ipv4_address(INADDR_LOOPBACK), listener.port);
    ASSERT_NE(client, nullptr);
    auto server = transport_adopt(::accept(listener.sock, nullptr, nullptr),
                                  ipv4_address(INADDR_LOOPBACK), 0);

    // Empty and one-byte payloads, sizes just under, at and over 80 and 3000 bytes, and large
    // random and repetitive payloads.
    const std::vector<Bytes> payloads = {{},
                                         filled(1, 9),
                                         filled(79, 0),
                                         filled(80, 0),
                                         filled(2999, 3),
                                         random_bytes(3000),
                                         random_bytes(3001),
                                         random_bytes(100 * 1024),
                                         filled(100 * 1024, 'c')};
    std::thread sender([&] {
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            // Switching compression on and off for each message checks that the receiver handles
            // both kinds interleaved on one stream.
            client->compression_off = static_cast<int>(i % 2);
            EXPECT_TRUE(send_message(*client, {kClassVidS, kKindFram, payloads[i]}));
        }
    });
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        Message out;
        ASSERT_TRUE(receive_message(*server, out)) << "message " << i;
        EXPECT_EQ(out.payload, payloads[i]) << "message " << i;
    }
    sender.join();
    EXPECT_EQ(client->send_sequence, payloads.size());
    EXPECT_EQ(server->receive_sequence, payloads.size());
    // Both sides count the same wire bytes, whether or not compression shrank the payloads.
    EXPECT_EQ(client->bytes_sent, server->bytes_received);
    transport_close(std::move(client));
    transport_close(std::move(server));
}

}  // namespace
}  // namespace vantik
