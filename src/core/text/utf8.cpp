/*
 * Validates UTF-8 one character at a time: announced_length reads a lead byte,
 * utf8_sequence_length checks the bytes that follow it, and is_utf8 and file_is_utf8 walk a text
 * or a file through it. The file walk goes block by block, and a character cut by a block's end is
 * carried over to the next block.
 */
#include "core/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace vantik {

namespace {

// The length a lead byte announces, 0 for a byte that cannot start a character.
std::size_t announced_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because every two-byte form they start is overlong; a lead above
    // 0xF4 would give a value past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const std::size_t length = announced_length(byte(i));
    // Requires i < text.size(). An ASCII byte is complete, and 0 covers stray continuation bytes
    // and impossible leads.
    if (length <= 1) {
        return length;
    }
    if (i + length > text.size()) {
        return 0;
    }
    static constexpr std::uint32_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    std::uint32_t value = byte(i) & kLeadMask[length];
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    // Examples: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 is the surrogate
    // D800; F4 90 80 80 is 0x110000.
    if (value < kSmallest[length] || value > 0x10FFFF || surrogate) {
        return 0;
    }
    return length;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

bool file_is_utf8(std::FILE* file) {
    const long start = std::ftell(file);
    if (start < 0) {
        return true;
    }
    constexpr std::size_t kBlock = 4096;
    // The four spare bytes hold up to three bytes of a cut character in front of a full block.
    char buffer[kBlock + 4];
    std::size_t kept = 0;  // the start of a character cut by the end of the last block
    bool valid = true;
    for (;;) {
        const std::size_t got = std::fread(buffer + kept, 1, kBlock, file);
        const std::size_t size = kept + got;
        const std::string_view text(buffer, size);
        std::size_t i = 0;
        while (i < size) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length != 0) {
                i += length;
                continue;
            }
            const std::size_t wanted = announced_length(static_cast<unsigned char>(text[i]));
            // A sequence cut by the block's end is invalid only at end of file (got 0) or when its
            // lead is impossible; otherwise its bytes move to the front and are decoded with the
            // next block.
            if (got == 0 || wanted == 0 || i + wanted <= size) {
                valid = false;
            }
            break;  // a cut character is looked at again with the next block
        }
        if (!valid || got == 0) {
            valid = valid && i == size;
            break;
        }
        kept = size - i;
        std::memmove(buffer, buffer + i, kept);
    }
    // Reading to the end sets the end-of-file flag; clearing it lets the caller read again after
    // the seek.
    std::clearerr(file);
    if (std::fseek(file, start, SEEK_SET) != 0) {
        return true;
    }
    return valid;
}

}  // namespace vantik
