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

// Codes one sample. The comparisons are strict: a remaining difference equal to the step
// portion leaves its bit clear. Each test selects values instead of branching, as the
// outcomes follow the sound and would defeat branch prediction.
inline unsigned encode_sample(AdpcmChannel& ch, std::int32_t sample) {
    const std::int32_t step = kStepTable[ch.index];
    std::int32_t diff = sample - ch.predicted;
    const unsigned sign = diff < 0 ? 8 : 0;
    diff = diff < 0 ? -diff : diff;
    std::int32_t d = step >> 3;

    const bool full = diff > step;
    diff -= full ? step : 0;
    d += full ? step : 0;

    const std::int32_t half = step >> 1;
    const bool halved = diff > half;
    diff -= halved ? half : 0;
    d += halved ? half : 0;

    const std::int32_t quarter = half >> 1;
    const bool quartered = diff > quarter;
    d += quartered ? quarter : 0;

    const unsigned code = sign | (full ? 4u : 0u) | (halved ? 2u : 0u) | (quartered ? 1u : 0u);
    ch.predicted =
        std::clamp(ch.predicted + (sign ? -d : d), std::int32_t{-32768}, std::int32_t{32767});
    ch.index = std::clamp(ch.index + kIndexTable[code & 7], 0, 88);
    return code;
}

// The decoder's signed predictor change for every step index and code: step >> 3, plus
// step >> 2, step >> 1 and step for the three magnitude bits, negated by the sign bit.
// Looking it up keeps the per-sample work free of branches on the code's bits.
struct DeltaTable {
    std::int32_t delta[89][16];
};

constexpr DeltaTable make_delta_table() {
    DeltaTable table{};
    for (int k = 0; k < 89; ++k) {
        const std::int32_t step = kStepTable[k];
        for (int code = 0; code < 16; ++code) {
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
            table.delta[k][code] = (code & 8) ? -d : d;
        }
    }
    return table;
}

constexpr DeltaTable kDeltaTable = make_delta_table();

// The predictor starts inside -32768 .. 32767 and moves one way, so clamping both ends gives
// the same result as clamping only the end it moves towards.
inline std::int16_t decode_sample(AdpcmChannel& ch, unsigned code) {
    ch.predicted = std::clamp(ch.predicted + kDeltaTable.delta[ch.index][code],
                              std::int32_t{-32768}, std::int32_t{32767});
    ch.index = std::clamp(ch.index + kIndexTable[code & 7], 0, 88);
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
