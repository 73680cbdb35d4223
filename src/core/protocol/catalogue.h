#pragma once
// Every message class and kind that client and camera server exchange, and a builder and
// a parser for every payload layout. Payload integers are 32-bit little-endian. Builders
// give the exact payload bytes; parsers return std::nullopt ("not this message") when a
// payload of fixed layout has the wrong length, so a caller can ignore it. Client and
// server both use these, so each builder is the exact inverse of its parser.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/fourcc.h"

namespace vantik {

// Classes.
inline constexpr FourCC kClassConn = fourcc("Conn");  // opening of the link, link switches
inline constexpr FourCC kClassAuth = fourcc("Auth");  // challenge-response authentication
inline constexpr FourCC kClassAux = fourcc("Aux ");   // keep-alive, processor load, texts
inline constexpr FourCC kClassARxS = fourcc("ARxS");  // audio from the server to the client
inline constexpr FourCC kClassATxS = fourcc("ATxS");  // audio from the client to the server
inline constexpr FourCC kClassVidS = fourcc("VidS");  // video from the server to the client

// Kinds of "Conn".
inline constexpr FourCC kKindPrev = fourcc("Prev");  // client hello
inline constexpr FourCC kKindMedv = fourcc("Medv");  // server answer to the hello
inline constexpr FourCC kKindZOn = fourcc("ZOn ");   // client switched compression on
inline constexpr FourCC kKindZOff = fourcc("ZOff");  // client switched compression off
// Kinds of "Auth".
inline constexpr FourCC kKindAuRq = fourcc("AuRq");  // request a challenge
inline constexpr FourCC kKindChal = fourcc("Chal");  // challenge, 8 bytes
inline constexpr FourCC kKindResp = fourcc("Resp");  // response, 16 bytes
inline constexpr FourCC kKindGran = fourcc("Gran");  // access granted
inline constexpr FourCC kKindDeny = fourcc("Deny");  // access denied
// Kinds of "Aux ".
inline constexpr FourCC kKindKpAl = fourcc("KpAl");  // keep-alive
inline constexpr FourCC kKindCpu = fourcc("CPU ");   // server processor load
inline constexpr FourCC kKindMsg = fourcc("Msg ");   // server message text
inline constexpr FourCC kKindErr = fourcc("Err ");   // server error text
// Kinds of "ARxS" and "ATxS".
inline constexpr FourCC kKindDsRq = fourcc("DsRq");  // ask for the device list
inline constexpr FourCC kKindDevs = fourcc("Devs");  // device list
inline constexpr FourCC kKindOpen = fourcc("Open");  // stream request
inline constexpr FourCC kKindBgin = fourcc("Bgin");  // stream (audio or video) started
inline constexpr FourCC kKindData = fourcc("Data");  // sound block
inline constexpr FourCC kKindClos = fourcc("Clos");  // ask to stop the sound stream
inline constexpr FourCC kKindEnd = fourcc("End ");   // stream (audio or video) ended
// Kinds of "VidS".
inline constexpr FourCC kKindRqLs = fourcc("RqLs");  // ask for the video device list
inline constexpr FourCC kKindList = fourcc("List");  // video device list, 640 bytes
inline constexpr FourCC kKindConn = fourcc("Conn");  // open a video device / it is open
inline constexpr FourCC kKindGetF = fourcc("GetF");  // ask for the capture format
inline constexpr FourCC kKindFmt = fourcc("Fmt ");   // current capture format
inline constexpr FourCC kKindSetQ = fourcc("SetQ");  // picture quality
inline constexpr FourCC kKindStrt = fourcc("Strt");  // start capturing with a format
inline constexpr FourCC kKindFram = fourcc("Fram");  // one JPEG frame
inline constexpr FourCC kKindStop = fourcc("Stop");  // stop capturing
inline constexpr FourCC kKindDisc = fourcc("Disc");  // close the video device / it is closed

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// "Auth"/"Chal": 8 opaque bytes chosen by the server.
inline constexpr std::size_t kChallengeSize = 8;
using Challenge = std::array<std::uint8_t, kChallengeSize>;
Bytes build_challenge(const Challenge& challenge);
std::optional<Challenge> parse_challenge(ByteView payload);

// "Auth"/"Resp": MD5 of the password bytes followed by the challenge.
inline constexpr std::size_t kResponseSize = 16;
using AuthResponse = std::array<std::uint8_t, kResponseSize>;
Bytes build_response(const AuthResponse& response);
std::optional<AuthResponse> parse_response(ByteView payload);

// "Aux "/"CPU ": processor load in percent, 4 bytes.
Bytes build_processor_load(std::int32_t percent);
std::optional<std::int32_t> parse_processor_load(ByteView payload);

// "Aux "/"Msg " and "Aux "/"Err ": the whole payload is the text, without terminator.
// The reader keeps at most the first kTextLimit bytes and stops at a zero byte.
inline constexpr std::size_t kTextLimit = 1023;
Bytes build_text(std::string_view text);
std::string parse_text(ByteView payload);

// "ARxS"/"Open", "ATxS"/"Open" (stream request) and "ARxS"/"Bgin", "ATxS"/"Bgin" (stream
// start), 12 bytes each. `device` is an index into the server's device list of that
// class, -1 for the default device; the client does not read it in a stream start.
struct StreamParams {
    std::int32_t device = -1;
    std::int32_t sample_rate = 0;  // Hz: 11025, 22050 or 44100
    std::int32_t channels = 0;     // 1 or 2
    bool operator==(const StreamParams&) const = default;
};
inline constexpr std::size_t kStreamParamsSize = 12;
Bytes build_stream_request(const StreamParams& params);
std::optional<StreamParams> parse_stream_request(ByteView payload);
Bytes build_stream_start(const StreamParams& params);
std::optional<StreamParams> parse_stream_start(ByteView payload);

// "ARxS"/"Devs": 48-byte input device records; "ATxS"/"Devs": 52-byte output device
// records. Each holds a zero-terminated name of up to 31 bytes at offset 8; every other
// byte is zero when built and not read when parsed. A list holds as many records as fit;
// bytes left over are ignored.
inline constexpr std::size_t kInputDeviceRecordSize = 48;
inline constexpr std::size_t kOutputDeviceRecordSize = 52;
inline constexpr std::size_t kDeviceNameCapacity = 32;
Bytes build_input_device_list(std::span<const std::string> names);
std::vector<std::string> parse_input_device_list(ByteView payload);
Bytes build_output_device_list(std::span<const std::string> names);
std::vector<std::string> parse_output_device_list(ByteView payload);

// "VidS"/"List": exactly 640 bytes, 10 zero-terminated names of up to 63 bytes; an empty
// name means there is no such device. Names beyond the tenth are not sent.
inline constexpr std::size_t kVideoDeviceCount = 10;
inline constexpr std::size_t kVideoDeviceNameCapacity = 64;
inline constexpr std::size_t kVideoDeviceListSize = kVideoDeviceCount * kVideoDeviceNameCapacity;
using VideoDeviceList = std::array<std::string, kVideoDeviceCount>;
Bytes build_video_device_list(std::span<const std::string> names);
std::optional<VideoDeviceList> parse_video_device_list(ByteView payload);

// The largest payload a camera server sends of each class and kind, for the client's
// transport to refuse anything larger before allocating: "VidS"/"Fram" up to the frame
// cap, a sound block up to kMaxServerSoundBlock, every other message (device lists,
// "List", texts, formats) kMaxServerSmallPayload.
inline constexpr std::uint32_t kMaxServerFrame = 64u * 1024u * 1024u;
// A sound block holds at most a second: 192000 Hz stereo at two samples a byte.
inline constexpr std::uint32_t kMaxServerSoundBlock = 192000;
inline constexpr std::uint32_t kMaxServerSmallPayload = 8u * 1024u;
std::uint32_t server_payload_limit(FourCC class_code, FourCC kind_code);

// "VidS"/"Conn" from the client: index of the chosen video device, 4 bytes.
Bytes build_device_index(std::int32_t index);
std::optional<std::int32_t> parse_device_index(ByteView payload);

// "VidS"/"SetQ": picture quality, 4 bytes, clamped to 0..100 on both sides.
Bytes build_quality(std::int32_t quality);
std::optional<std::int32_t> parse_quality(ByteView payload);

// "VidS"/"Strt" from the client and "VidS"/"Fmt " from the server, 20 bytes.
// `format_code` is 0 to 5 for the bitmap compression codes, otherwise four characters
// with the first in the lowest byte.
struct VideoFormat {
    std::int32_t no_internal_decoder = 0;  // 1 when the server must not decode, else 0
    std::uint32_t format_code = 0;
    std::int32_t bits_per_pixel = 0;  // 0 when not given
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const VideoFormat&) const = default;
};
inline constexpr std::size_t kVideoFormatSize = 20;
Bytes build_video_format(const VideoFormat& format);
std::optional<VideoFormat> parse_video_format(ByteView payload);

}  // namespace vantik
