#pragma once
// Reading and writing 32-bit integers at a byte position, independent of the host's
// byte order. Payload integers and the header counts are little-endian; the header's
// magic and codes are big-endian (network order).
#include <cstdint>

namespace vantik {

inline void store_le32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t load_le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

inline void store_be32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

inline std::uint32_t load_be32(const std::uint8_t* at) {
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
           (static_cast<std::uint32_t>(at[2]) << 8) | static_cast<std::uint32_t>(at[3]);
}

// Signed payload fields travel as their two's-complement bit pattern.
inline void store_le32s(std::uint8_t* at, std::int32_t value) {
    store_le32(at, static_cast<std::uint32_t>(value));
}

inline std::int32_t load_le32s(const std::uint8_t* at) {
    return static_cast<std::int32_t>(load_le32(at));
}

}  // namespace vantik
