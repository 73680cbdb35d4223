/*
 * Builds and parses every message payload. Fixed layouts are sequences of 32-bit little-endian
 * fields written through byte_order, and their parsers demand the exact length and otherwise
 * return std::nullopt. Device lists and texts accept any length and read only what fits. Shared
 * helpers handle the common shapes: a single 4-byte integer, a zero-padded name field, a list of
 * fixed-size device records, and the 12-byte stream parameters.
 */
#include "core/protocol/catalogue.h"

#include <algorithm>
#include <cstring>

#include "core/phonebook/contact.h"
#include "core/protocol/byte_order.h"

namespace vantik {

namespace {

// Two's-complement little-endian, so -1 becomes FF FF FF FF.
Bytes build_int(std::int32_t value) {
    Bytes payload(4);
    store_le32s(payload.data(), value);
    return payload;
}

// Any other length, empty included, is "not this message".
std::optional<std::int32_t> parse_int(ByteView payload) {
    if (payload.size() != 4) {
        return std::nullopt;
    }
    return load_le32s(payload.data());
}

// Writes `name` zero-terminated into a field of `capacity` bytes that is already zero,
// cut to capacity - 1 bytes without splitting a character.
void put_name(std::uint8_t* field, const std::string& name, std::size_t capacity) {
    std::string cut = cut_text(name, capacity);
    std::memcpy(field, cut.data(), cut.size());
}

// The name in a field of `capacity` bytes: up to the first zero, or the whole field
// when a peer left out the terminator.
std::string get_name(const std::uint8_t* field, std::size_t capacity) {
    // The search never passes capacity, so 32 nonzero bytes in a 32-byte field give a 32-byte
    // name.
    const std::uint8_t* end = std::find(field, field + capacity, std::uint8_t{0});
    return std::string(field, end);
}

// Device records keep their name at offset 8; the rest of the record is not read.
constexpr std::size_t kDeviceNameOffset = 8;

Bytes build_device_list(std::span<const std::string> names, std::size_t record_size) {
    // The vector starts zero-filled, which gives every name its terminator and leaves every other
    // record byte zero; no names give an empty payload.
    Bytes payload(names.size() * record_size);
    for (std::size_t i = 0; i < names.size(); ++i) {
        put_name(payload.data() + i * record_size + kDeviceNameOffset, names[i],
                 kDeviceNameCapacity);
    }
    return payload;
}

std::vector<std::string> parse_device_list(ByteView payload, std::size_t record_size) {
    std::vector<std::string> names;
    // Integer division drops a partial record: a 100-byte payload of 48-byte records gives 2
    // names, and the last 4 bytes are ignored.
    std::size_t count = payload.size() / record_size;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(
            get_name(payload.data() + i * record_size + kDeviceNameOffset, kDeviceNameCapacity));
    }
    return names;
}

// Fields at offsets 0, 4 and 8: device, sample rate, channels.
Bytes build_stream_params(const StreamParams& params) {
    Bytes payload(kStreamParamsSize);
    store_le32s(payload.data(), params.device);
    store_le32s(payload.data() + 4, params.sample_rate);
    store_le32s(payload.data() + 8, params.channels);
    return payload;
}

std::optional<StreamParams> parse_stream_params(ByteView payload) {
    if (payload.size() != kStreamParamsSize) {
        return std::nullopt;
    }
    return StreamParams{load_le32s(payload.data()), load_le32s(payload.data() + 4),
                        load_le32s(payload.data() + 8)};
}

// 150 becomes 100 and -5 becomes 0.
std::int32_t clamp_quality(std::int32_t quality) {
    return std::clamp(quality, 0, 100);
}

}  // namespace

Bytes build_challenge(const Challenge& challenge) {
    return Bytes(challenge.begin(), challenge.end());
}

// Only exactly 8 bytes are copied into the challenge.
std::optional<Challenge> parse_challenge(ByteView payload) {
    if (payload.size() != kChallengeSize) {
        return std::nullopt;
    }
    Challenge challenge;
    std::copy(payload.begin(), payload.end(), challenge.begin());
    return challenge;
}

Bytes build_response(const AuthResponse& response) {
    return Bytes(response.begin(), response.end());
}

std::optional<AuthResponse> parse_response(ByteView payload) {
    if (payload.size() != kResponseSize) {
        return std::nullopt;
    }
    AuthResponse response;
    std::copy(payload.begin(), payload.end(), response.begin());
    return response;
}

Bytes build_processor_load(std::int32_t percent) {
    return build_int(percent);
}

std::optional<std::int32_t> parse_processor_load(ByteView payload) {
    return parse_int(payload);
}

// No terminator and no length cap are added on the sending side.
Bytes build_text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// At most kTextLimit bytes are read, ending at the first zero: a 2000-byte text keeps its first
// 1023 bytes, and "ab\0cd" gives "ab".
std::string parse_text(ByteView payload) {
    return get_name(payload.data(), std::min(payload.size(), kTextLimit));
}

Bytes build_stream_request(const StreamParams& params) {
    return build_stream_params(params);
}

std::optional<StreamParams> parse_stream_request(ByteView payload) {
    return parse_stream_params(payload);
}

Bytes build_stream_start(const StreamParams& params) {
    return build_stream_params(params);
}

std::optional<StreamParams> parse_stream_start(ByteView payload) {
    return parse_stream_params(payload);
}

Bytes build_input_device_list(std::span<const std::string> names) {
    return build_device_list(names, kInputDeviceRecordSize);
}

std::vector<std::string> parse_input_device_list(ByteView payload) {
    return parse_device_list(payload, kInputDeviceRecordSize);
}

Bytes build_output_device_list(std::span<const std::string> names) {
    return build_device_list(names, kOutputDeviceRecordSize);
}

std::vector<std::string> parse_output_device_list(ByteView payload) {
    return parse_device_list(payload, kOutputDeviceRecordSize);
}

// Always 640 bytes. Slots past the given names stay zero and so read as empty names, and names
// past the tenth are dropped.
Bytes build_video_device_list(std::span<const std::string> names) {
    Bytes payload(kVideoDeviceListSize);
    std::size_t count = std::min(names.size(), kVideoDeviceCount);
    for (std::size_t i = 0; i < count; ++i) {
        put_name(payload.data() + i * kVideoDeviceNameCapacity, names[i], kVideoDeviceNameCapacity);
    }
    return payload;
}

// Every one of the 10 slots is filled; unused devices come out as empty strings.
std::optional<VideoDeviceList> parse_video_device_list(ByteView payload) {
    if (payload.size() != kVideoDeviceListSize) {
        return std::nullopt;
    }
    VideoDeviceList names;
    for (std::size_t i = 0; i < kVideoDeviceCount; ++i) {
        names[i] =
            get_name(payload.data() + i * kVideoDeviceNameCapacity, kVideoDeviceNameCapacity);
    }
    return names;
}

Bytes build_device_index(std::int32_t index) {
    return build_int(index);
}

std::optional<std::int32_t> parse_device_index(ByteView payload) {
    return parse_int(payload);
}

// Clamped before sending.
Bytes build_quality(std::int32_t quality) {
    return build_int(clamp_quality(quality));
}

// Clamped again after reading, so an out-of-range value from a peer still arrives within 0..100.
std::optional<std::int32_t> parse_quality(ByteView payload) {
    std::optional<std::int32_t> quality = parse_int(payload);
    if (quality) {
        *quality = clamp_quality(*quality);
    }
    return quality;
}

// format_code is stored unsigned at offset 4, so its four characters keep their bit pattern; the
// other fields are signed.
Bytes build_video_format(const VideoFormat& format) {
    Bytes payload(kVideoFormatSize);
    store_le32s(payload.data(), format.no_internal_decoder);
    store_le32(payload.data() + 4, format.format_code);
    store_le32s(payload.data() + 8, format.bits_per_pixel);
    store_le32s(payload.data() + 12, format.width);
    store_le32s(payload.data() + 16, format.height);
    return payload;
}

std::optional<VideoFormat> parse_video_format(ByteView payload) {
    if (payload.size() != kVideoFormatSize) {
        return std::nullopt;
    }
    const std::uint8_t* at = payload.data();
    return VideoFormat{load_le32s(at), load_le32(at + 4), load_le32s(at + 8), load_le32s(at + 12),
                       load_le32s(at + 16)};
}

// The limit is chosen from the pair: "VidS"/"Fram" gets 64 MiB and "ARxS"/"Data" gets 192000,
// while "ATxS"/"Data" matches neither and gets 8 KiB.
std::uint32_t server_payload_limit(FourCC class_code, FourCC kind_code) {
    if (class_code == kClassVidS && kind_code == kKindFram) {
        return kMaxServerFrame;
    }
    if (class_code == kClassARxS && kind_code == kKindData) {
        return kMaxServerSoundBlock;
    }
    return kMaxServerSmallPayload;
}

}  // namespace vantik
