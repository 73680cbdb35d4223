#include "faults/faults_support.h"

#include "core/protocol/byte_order.h"
#include "core/protocol/transport.h"

namespace vantik::testing {

std::vector<std::uint8_t> raw_header(FourCC class_code, FourCC kind_code, std::uint32_t sequence,
                                     std::uint32_t payload_length,
                                     std::uint32_t uncompressed_length) {
    std::vector<std::uint8_t> header(kHeaderSize);
    store_be32(header.data(), kMessageMagic);
    store_be32(header.data() + 4, class_code);
    store_be32(header.data() + 8, kind_code);
    store_le32(header.data() + 12, sequence);
    store_le32(header.data() + 16, payload_length);
    store_le32(header.data() + 20, uncompressed_length);
    return header;
}

std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height,
                                        bool progressive) {
    std::vector<std::uint8_t> jpeg{0xFF, 0xD8};  // start of image
    // One quantisation table, all ones.
    jpeg.insert(jpeg.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    jpeg.insert(jpeg.end(), 64, 1);
    // Baseline or progressive frame: 8-bit samples, the claimed size, one component
    // sampled 1x1.
    jpeg.insert(jpeg.end(),
                {0xFF, static_cast<std::uint8_t>(progressive ? 0xC2 : 0xC0), 0x00, 0x0B, 0x08});
    jpeg.insert(jpeg.end(),
                {static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height & 0xFF),
                 static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width & 0xFF)});
    jpeg.insert(jpeg.end(), {0x01, 0x01, 0x11, 0x00});
    // A DC and an AC Huffman table with one one-bit code each: "0" means no change (DC)
    // and end of block (AC), so every zero bit pair is a flat block.
    for (std::uint8_t table_class : {0x00, 0x10}) {
        jpeg.insert(jpeg.end(), {0xFF, 0xC4, 0x00, 0x14, table_class, 0x01});
        jpeg.insert(jpeg.end(), 15, 0);
        jpeg.push_back(0x00);
    }
    // Start of scan (all coefficients, or the DC ones of a progressive frame), then zero
    // bits up to 200 bytes with the end-of-image marker.
    jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00,
                             static_cast<std::uint8_t>(progressive ? 0x00 : 0x3F), 0x00});
    jpeg.resize(198, 0x00);
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

}  // namespace vantik::testing
