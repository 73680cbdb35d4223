/*
 * Checks the 4-bit ADPCM codec against fixed vectors and against its own behaviour on generated
 * sound. Each case sets a per-channel state of predicted value and step index, runs adpcm_encode
 * or adpcm_decode, and compares the bytes or samples written, the returned count and the state
 * left behind. Encoding turns every 4 bytes of 16-bit input into one byte of two 4-bit codes, low
 * nibble first, and decoding turns each byte back into two samples. The stream tests show that
 * cutting the input into pieces changes nothing, that the encoder's state ends equal to the
 * decoder's, and that states stay in range on random input.
 */
#include "core/codecs/adpcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace vantik {
namespace {

using State = std::vector<std::int32_t>;  // predicted 1, index 1, predicted 2, index 2

// Spreads a four-value State into the two channels in the order the State alias gives, so a table
// row can give its start state as one brace list.
AdpcmState make_state(const State& s) {
    AdpcmState state{};
    state.channel[0] = {s[0], s[1]};
    state.channel[1] = {s[2], s[3]};
    return state;
}

// The reverse of make_state, so a whole end state is compared with one EXPECT_EQ and printed as
// four numbers on a mismatch.
State flat(const AdpcmState& state) {
    return {state.channel[0].predicted, state.channel[0].index, state.channel[1].predicted,
            state.channel[1].index};
}

// Predicted values must stay in the signed 16-bit range and indices in 0..88, the limits the
// clamping vectors aim at. ASSERT here only returns from this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void expect_in_range(const AdpcmState& state) {
    for (const AdpcmChannel& ch : state.channel) {
        ASSERT_GE(ch.predicted, -32768);
        ASSERT_LE(ch.predicted, 32767);
        ASSERT_GE(ch.index, 0);
        ASSERT_LE(ch.index, 88);
    }
}

// One fixed encode vector: coded is the exact output expected and end the state after it, for the
// given channel count and start state.
struct EncodeCase {
    std::string name;
    int channels;
    State start;
    std::vector<std::int16_t> pcm;
    std::uint32_t pcm_bytes;  // may stop short of the samples given
    std::vector<std::uint8_t> coded;
    State end;
};

TEST(AdpcmEncode, Vectors) {
    const State zero{0, 0, 0, 0};
    // Rows read as name, channels, start state, input samples, bytes offered, expected bytes,
    // expected end state. In 0xA3 the low nibble 3 codes the first sample and A (10) the second;
    // the predicted value may end far from the input, as 32767 twice ends at 41.
    const std::vector<EncodeCase> cases = {
        {"silence stays zero, index held at 0",
         1,
         zero,
         {0, 0, 0, 0, 0, 0, 0, 0},
         16,
         {0x00, 0x00, 0x00, 0x00},
         zero},
        {"7 codes as 3 (strict step test), then 0 as 10", 1, zero, {7, 0}, 4, {0xA3}, {1, 0, 0, 0}},
        {"3 codes as 1 (strict half test)", 1, zero, {3, 1}, 4, {0x01}, {1, 0, 0, 0}},
        {"1 codes as 0 (strict quarter test)", 1, zero, {1, 0}, 4, {0x00}, zero},
        {"8 passes the step", 1, zero, {8, 8}, 4, {0x04}, {8, 1, 0, 0}},
        {"32767 codes as 7 twice", 1, zero, {32767, 32767}, 4, {0x77}, {41, 16, 0, 0}},
        {"full swing", 1, zero, {32767, 32767, -32768, -32768}, 8, {0x77, 0xFF}, {-158, 32, 0, 0}},
        {"predictor clamped at 32767",
         1,
         {32760, 88, 0, 0},
         {32767, 32767},
         4,
         {0x00},
         {32767, 86, 0, 0}},
        {"predictor clamped at -32768",
         1,
         {-32760, 88, 0, 0},
         {-32768, -32768},
         4,
         {0x08},
         {-29044, 86, 0, 0}},
        {"index held at 88", 1, {0, 88, 0, 0}, {32767, -32768}, 4, {0xF3}, {-27194, 88, 0, 0}},
        {"6 bytes code one byte, the third sample ignored",
         1,
         zero,
         {7, 0, 32767},
         6,
         {0xA3},
         {1, 0, 0, 0}},
        {"under 4 bytes codes nothing", 1, {5, 3, 0, 0}, {100, 200}, 3, {}, {5, 3, 0, 0}},
        {"stereo: left in the low nibble, right in the high",
         2,
         zero,
         {7, 32767},
         4,
         {0x73},
         {4, 0, 11, 8}},
        {"stereo channels keep separate states",
         2,
         zero,
         {1000, -1000, 2000, -2000},
         8,
         {0xF7, 0xF7},
         {41, 16, -41, 16}},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        AdpcmState state = make_state(c.start);
        // Four spare bytes of 0xEE after the expected output catch any write beyond the count
        // returned.
        std::vector<std::uint8_t> out(c.coded.size() + 4, 0xEE);
        const std::uint32_t n =
            adpcm_encode(c.channels, c.pcm.data(), c.pcm_bytes, state, out.data());
        // Only whole groups of 4 input bytes are coded: 16 bytes give 4, 6 give 1 and 3 give 0,
        // the last leaving the start state {5, 3, 0, 0} untouched.
        EXPECT_EQ(n, c.pcm_bytes / 4);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), c.coded);
        EXPECT_EQ(out[n], 0xEE) << "wrote past the result";
        EXPECT_EQ(flat(state), c.end);
    }
}

// One fixed decode vector: pcm holds two samples per coded byte, low nibble first, and end is the
// state after them.
struct DecodeCase {
    std::string name;
    int channels;
    State start;
    std::vector<std::uint8_t> coded;
    std::vector<std::int16_t> pcm;
    State end;
};

TEST(AdpcmDecode, Vectors) {
    const State zero{0, 0, 0, 0};
    const std::vector<DecodeCase> cases = {
        {"code 15 gives -11, index 8 (low nibble first)",
         1,
         zero,
         {0x0F},
         {-11, -9},
         {-9, 7, 0, 0}},
        {"code 8 gives 0, index 0", 1, zero, {0x08}, {0, 0}, zero},
        {"code 7 gives 11", 1, zero, {0x07}, {11, 13}, {13, 7, 0, 0}},
        {"second nibble uses the moved state", 1, zero, {0x7F}, {-11, 19}, {19, 16, 0, 0}},
        {"clamped at 32767, index at 88",
         1,
         {32700, 88, 0, 0},
         {0x77},
         {32767, 32767},
         {32767, 88, 0, 0}},
        {"clamped at -32768", 1, {-32700, 88, 0, 0}, {0xFF}, {-32768, -32768}, {-32768, 88, 0, 0}},
        {"stereo: low nibble left, high nibble right", 2, zero, {0xF7}, {11, -11}, {11, 8, -11, 8}},
        {"stereo channels keep separate states",
         2,
         zero,
         {0x07, 0x70},
         {11, 0, 13, 11},
         {13, 7, 11, 8}},
        {"empty block leaves the state", 1, {5, 3, -7, 9}, {}, {}, {5, 3, -7, 9}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        AdpcmState state = make_state(c.start);
        // Two spare 0x5555 samples guard the end of the output.
        std::vector<std::int16_t> out(c.pcm.size() + 2, 0x5555);
        const std::uint32_t n =
            adpcm_decode(c.channels, c.coded.data(), static_cast<std::uint32_t>(c.coded.size()),
                         state, out.data());
        // The count is in output bytes: each coded byte yields two 16-bit samples, 4 bytes, so n /
        // 2 is the number of samples to compare.
        EXPECT_EQ(n, c.coded.size() * 4);
        EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + n / 2), c.pcm);
        EXPECT_EQ(out[n / 2], 0x5555) << "wrote past the result";
        EXPECT_EQ(flat(state), c.end);
    }
}

// Each sample picks one of four kinds with equal chance: +32767, -32768, a quiet value in
// -128..127 from dividing by 256, or any 16-bit value. The fixed seed gives the same samples on
// every run.
std::vector<std::int16_t> random_pcm(std::size_t samples, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::uniform_int_distribution<int> kind(0, 3);
    std::vector<std::int16_t> pcm(samples);
    for (auto& s : pcm) {
        // Mix full-scale jumps with quiet stretches so both clamps and small steps occur.
        switch (kind(rng)) {
            case 0:
                s = 32767;
                break;
            case 1:
                s = -32768;
                break;
            case 2:
                s = static_cast<std::int16_t>(value(rng) / 256);
                break;
            default:
                s = static_cast<std::int16_t>(value(rng));
                break;
        }
    }
    return pcm;
}

// Cuts [0, total) into pieces whose sizes are multiples of `unit`, zero included.
std::vector<std::uint32_t> random_pieces(std::uint32_t total, std::uint32_t unit,
                                         std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> units(0, 40);
    std::vector<std::uint32_t> pieces;
    std::uint32_t done = 0;
    while (done < total) {
        // Each draw is 0 to 40 units, cut down to what is left, so zero-sized pieces are passed
        // too; pieces stay multiples of unit only while total is one, as 8000 bytes and a unit of
        // 4 are here.
        const std::uint32_t size = std::min(units(rng) * unit, total - done);
        pieces.push_back(size);
        done += size;
    }
    return pieces;
}

// Encodes and decodes the same 4000 samples once whole and once in random pieces; equal output and
// equal end state show that the state carried between calls is enough to resume anywhere on a
// piece boundary.
TEST(AdpcmStream, BlockSplitGivesSameBytesAndState) {
    for (int channels : {1, 2}) {
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("channels " + std::to_string(channels) + " seed " + std::to_string(seed));
            const std::vector<std::int16_t> pcm = random_pcm(4000, seed);
            const auto pcm_bytes = static_cast<std::uint32_t>(pcm.size() * 2);

            AdpcmState whole_state{};
            std::vector<std::uint8_t> whole(pcm_bytes / 4);
            adpcm_encode(channels, pcm.data(), pcm_bytes, whole_state, whole.data());

            AdpcmState split_state{};
            std::vector<std::uint8_t> split(pcm_bytes / 4);
            std::uint32_t at = 0;
            for (std::uint32_t piece : random_pieces(pcm_bytes, 4, seed + 100)) {
                // at counts input bytes, so at / 2 is the sample offset and at / 4 the coded byte;
                // pieces are multiples of 4, so both divide exactly.
                adpcm_encode(channels, pcm.data() + at / 2, piece, split_state,
                             split.data() + at / 4);
                at += piece;
            }
            EXPECT_EQ(split, whole);
            EXPECT_EQ(flat(split_state), flat(whole_state));

            // Decoding in pieces matches decoding in one go, too.
            AdpcmState whole_dec{};
            std::vector<std::int16_t> decoded(whole.size() * 2);
            adpcm_decode(channels, whole.data(), static_cast<std::uint32_t>(whole.size()),
                         whole_dec, decoded.data());
            AdpcmState split_dec{};
            std::vector<std::int16_t> decoded_split(whole.size() * 2);
            std::uint32_t byte = 0;
            for (std::uint32_t piece :
                 random_pieces(static_cast<std::uint32_t>(whole.size()), 1, seed + 200)) {
                // Each coded byte decodes to two samples, so the output offset is 2 * byte.
                adpcm_decode(channels, whole.data() + byte, piece, split_dec,
                             decoded_split.data() + 2 * byte);
                byte += piece;
            }
            EXPECT_EQ(decoded_split, decoded);
            EXPECT_EQ(flat(split_dec), flat(whole_dec));

            // The encoder's predictor tracks exactly what the far decoder reconstructs.
            EXPECT_EQ(flat(whole_dec), flat(whole_state));
        }
    }
}

TEST(AdpcmStream, RandomInputStaysInRange) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        const std::vector<std::int16_t> pcm = random_pcm(20000, 7);
        AdpcmState enc{};
        AdpcmState dec{};
        // Offers two samples (4 bytes) per call so every call writes exactly one byte into byte;
        // in stereo those two samples are one left and one right.
        for (std::size_t i = 0; i + 2 <= pcm.size(); i += 2) {
            std::uint8_t byte = 0;
            adpcm_encode(channels, pcm.data() + i, 4, enc, &byte);
            ASSERT_NO_FATAL_FAILURE(expect_in_range(enc));
        }
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> any_byte(0, 255);
        // Every byte value is a valid pair of codes, so random bytes drive the decoder through
        // arbitrary codes from whatever state it has reached.
        for (int i = 0; i < 20000; ++i) {
            const auto byte = static_cast<std::uint8_t>(any_byte(rng));
            std::int16_t out[2];
            adpcm_decode(channels, &byte, 1, dec, out);
            ASSERT_NO_FATAL_FAILURE(expect_in_range(dec));
        }
    }
}

TEST(AdpcmStream, SineRoundTripTracksInput) {
    // A 440 Hz tone at 11025 Hz: once the step size has adapted (a few samples), every decoded
    // sample stays within 1000 of the input and the noise is far below the signal.
    for (int channels : {1, 2}) {
        SCOPED_TRACE("channels " + std::to_string(channels));
        const int frames = 11000;  // an even count, so mono codes every sample
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * channels);
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c) {
                // Adding c radians of phase gives the second channel a different signal, so a
                // swapped or mixed channel would raise the error.
                const double phase = 2 * std::numbers::pi * 440.0 * i / 11025.0 + c;
                pcm[static_cast<std::size_t>(i * channels + c)] =
                    static_cast<std::int16_t>(std::lround(12000.0 * std::sin(phase)));
            }
        }
        const auto pcm_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
        std::vector<std::uint8_t> coded(pcm_bytes / 4);
        std::vector<std::int16_t> decoded(pcm.size());
        AdpcmState enc{};
        AdpcmState dec{};
        adpcm_encode(channels, pcm.data(), pcm_bytes, enc, coded.data());
        adpcm_decode(channels, coded.data(), static_cast<std::uint32_t>(coded.size()), dec,
                     decoded.data());

        double signal = 0;
        double noise = 0;
        int worst = 0;
        // The first 200 samples per channel are skipped while the step index grows from 0 toward
        // the size of the signal.
        const std::size_t settled = static_cast<std::size_t>(200 * channels);
        for (std::size_t i = settled; i < pcm.size(); ++i) {
            const int error = decoded[i] - pcm[i];
            worst = std::max(worst, std::abs(error));
            signal += double(pcm[i]) * pcm[i];
            noise += double(error) * error;
        }
        EXPECT_LT(worst, 1000);
        // Signal-to-noise ratio in decibels; above 25 dB means the error power is under about
        // 1/316 of the signal power.
        EXPECT_GT(10 * std::log10(signal / noise), 25.0);
    }
}

}  // namespace
}  // namespace vantik
