#pragma once
// 4-bit IMA ADPCM coding of 16-bit PCM sound blocks, one or two channels.
//
// The stream carries no headers: encoder and decoder both start from a zero AdpcmState and
// must see every block in order. Each byte holds two codes, the first in the low nibble.
// Mono: byte i codes samples 2i and 2i+1. Stereo: byte i codes the left then the right sample
// of frame i, each channel with its own predictor. Coding works byte by byte, so a stream cut
// into blocks of any multiple of 4 PCM bytes codes to the same bytes as one piece.
#include <cstdint>

namespace vantik {

// Predictor and step index of one channel.
struct AdpcmChannel {
    std::int32_t predicted = 0;  // last reconstructed sample, -32768 .. 32767
    std::int32_t index = 0;      // step-table index, 0 .. 88
};

// Coder state of up to two channels (mono uses channel[0]). Value-initialised = stream start.
struct AdpcmState {
    AdpcmChannel channel[2];
};

// Codes pcm_bytes / 4 whole bytes of interleaved 16-bit PCM (a trailing 1..3 bytes are not
// coded) into `out`, which must hold pcm_bytes / 4 bytes. channels is 1 or 2.
// Returns pcm_bytes / 4.
std::uint32_t adpcm_encode(int channels, const std::int16_t* pcm, std::uint32_t pcm_bytes,
                           AdpcmState& state, std::uint8_t* out);

// Decodes adpcm_bytes coded bytes into 2 * adpcm_bytes samples in `out` (interleaved for
// stereo). channels is 1 or 2. Returns adpcm_bytes * 4, the PCM size in bytes.
std::uint32_t adpcm_decode(int channels, const std::uint8_t* adpcm, std::uint32_t adpcm_bytes,
                           AdpcmState& state, std::int16_t* out);

}  // namespace vantik
