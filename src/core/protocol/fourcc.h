#pragma once
// Four-character message codes. The first character is the most significant byte, so
// a code written to the wire in network byte order shows its letters in reading order.
// Codes keep their trailing blanks ("Aux ", "End ").
#include <cstdint>
#include <string>

namespace vantik {

using FourCC = std::uint32_t;

consteval FourCC fourcc(const char (&text)[5]) {
    return (static_cast<FourCC>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<FourCC>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<FourCC>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<FourCC>(static_cast<unsigned char>(text[3]));
}

// The four characters of a code, for logs and error texts.
inline std::string fourcc_text(FourCC code) {
    return {static_cast<char>(code >> 24), static_cast<char>((code >> 16) & 0xFF),
            static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

}  // namespace vantik
