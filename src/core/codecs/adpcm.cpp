#include "core/codecs/adpcm.h"

#include <algorithm>

namespace vantik {
namespace {

constexpr std::int32_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::int32_t kIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Moves the predictor by d (down when the code's sign bit is set), clamped to 16 bits,
// and the step index by the code's magnitude, clamped to the table.
inline void advance(AdpcmChannel& ch, unsigned code, std::int32_t d) {
    if (code & 8) {
        ch.predicted = std::max(ch.predicted - d, std::int32_t{-32768});
    } else {
        ch.predicted = std::min(ch.predicted + d, std::int32_t{32767});
    }
    ch.index = std::clamp(ch.index + kIndexTable[code & 7], 0, 88);
}

// Codes one sample. The comparisons are strict: a remaining difference equal to the step
// portion leaves its bit clear.
inline unsigned encode_sample(AdpcmChannel& ch, std::int32_t sample) {
    const std::int32_t step = kStepTable[ch.index];
    std::int32_t diff = sample - ch.predicted;
    unsigned code = 0;
    if (diff < 0) {
        code = 8;
        diff = -diff;
    }
    std::int32_t d = step >> 3;
    if (diff > step) {
        code |= 4;
        diff -= step;
        d += step;
    }
    const std::int32_t half = step >> 1;
    if (diff > half) {
        code |= 2;
        diff -= half;
        d += half;
    }
    const std::int32_t quarter = half >> 1;
    if (diff > quarter) {
        code |= 1;
        d += quarter;
    }
    advance(ch, code, d);
    return code;
}

inline std::int16_t decode_sample(AdpcmChannel& ch, unsigned code) {
    const std::int32_t step = kStepTable[ch.index];
    std::int32_t d = step >> 3;
    if (code & 1) {
        d += step >> 2;
    }
    if (code & 2) {
        d += step >> 1;
    }
    if (code & 4) {
        d += step;
    }
    advance(ch, code, d);
    return static_cast<std::int16_t>(ch.predicted);
}

}  // namespace

// The block loops work on copies of the channel states so the compiler keeps them in
// registers; the copies are stored back once at the end.

std::uint32_t adpcm_encode(int channels, const std::int16_t* pcm, std::uint32_t pcm_bytes,
                           AdpcmState& state, std::uint8_t* out) {
    const std::uint32_t count = pcm_bytes / 4;
    if (channels == 2) {
        AdpcmChannel left = state.channel[0];
        AdpcmChannel right = state.channel[1];
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned low = encode_sample(left, pcm[2 * i]);
            const unsigned high = encode_sample(right, pcm[2 * i + 1]);
            out[i] = static_cast<std::uint8_t>(low | (high << 4));
        }
        state.channel[0] = left;
        state.channel[1] = right;
    } else {
        AdpcmChannel mono = state.channel[0];
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned low = encode_sample(mono, pcm[2 * i]);
            const unsigned high = encode_sample(mono, pcm[2 * i + 1]);
            out[i] = static_cast<std::uint8_t>(low | (high << 4));
        }
        state.channel[0] = mono;
    }
    return count;
}

std::uint32_t adpcm_decode(int channels, const std::uint8_t* adpcm, std::uint32_t adpcm_bytes,
                           AdpcmState& state, std::int16_t* out) {
    if (channels == 2) {
        AdpcmChannel left = state.channel[0];
        AdpcmChannel right = state.channel[1];
        for (std::uint32_t i = 0; i < adpcm_bytes; ++i) {
            out[2 * i] = decode_sample(left, adpcm[i] & 0x0fu);
            out[2 * i + 1] = decode_sample(right, adpcm[i] >> 4);
        }
        state.channel[0] = left;
        state.channel[1] = right;
    } else {
        AdpcmChannel mono = state.channel[0];
        for (std::uint32_t i = 0; i < adpcm_bytes; ++i) {
            out[2 * i] = decode_sample(mono, adpcm[i] & 0x0fu);
            out[2 * i + 1] = decode_sample(mono, adpcm[i] >> 4);
        }
        state.channel[0] = mono;
    }
    return adpcm_bytes * 4;
}

}  // namespace vantik
