#pragma once
// Hostile bytes shared by the fault tests: hand-made message headers and a tiny JPEG that
// claims an enormous picture.
#include <cstdint>
#include <vector>

#include "core/protocol/fourcc.h"

namespace vantik::testing {

// A 24-byte message header exactly as given, whatever it claims.
std::vector<std::uint8_t> raw_header(FourCC class_code, FourCC kind_code, std::uint32_t sequence,
                                     std::uint32_t payload_length,
                                     std::uint32_t uncompressed_length = 0);

// A well-formed 200-byte baseline JPEG whose frame header claims `width` x `height`
// pixels (grey, one component); its few bytes of scan data end early. The progressive
// form has one scan of DC coefficients, also ending early.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height,
                                        bool progressive = false);

}  // namespace vantik::testing
