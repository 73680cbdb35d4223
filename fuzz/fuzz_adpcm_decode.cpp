// Feeds arbitrary coded sound to adpcm_decode in blocks, mono and stereo, carrying the
// state across blocks as a stream does; the state must never leave its ranges.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/codecs/adpcm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int channels = (data[0] & 1) + 1;
    const std::size_t block = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    vantik::AdpcmState state{};
    std::vector<std::int16_t> pcm;
    for (std::size_t at = 0; at < size; at += block) {
        const std::size_t n = at + block <= size ? block : size - at;
        pcm.resize(n * 2);
        const auto written = vantik::adpcm_decode(channels, data + at,
                                                  static_cast<std::uint32_t>(n), state, pcm.data());
        if (written != n * 4) {
            std::abort();
        }
        for (const auto& channel : state.channel) {
            if (channel.index < 0 || channel.index > 88 || channel.predicted < -32768 ||
                channel.predicted > 32767) {
                std::abort();
            }
        }
    }
    return 0;
}
