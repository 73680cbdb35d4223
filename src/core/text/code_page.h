#pragma once
// Texts between the program, which keeps every text as UTF-8, and a server's 8-bit code
// page: the wire carries device names, server texts and the password's bytes in it, and
// the files of the original system were written in it. The system's iconv converts.
//
// A CodePage is a small value that threads may share: each conversion opens its own
// converter. Should iconv not offer the code page at run time, ASCII still passes and
// every other character counts as missing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantik {

// The code page of the common case, Western European Windows.
inline constexpr std::string_view kDefaultCodePage = "WINDOWS-1252";

class CodePage {
public:
    // WINDOWS-1252.
    CodePage();
    // The code page iconv knows as `name` ("WINDOWS-1252", "CP1251", "ISO-8859-15",
    // "UTF-8", ...), when iconv converts it from and to UTF-8 and it keeps printable ASCII
    // as the same bytes; std::nullopt otherwise (UTF-16, EBCDIC, unknown names, names
    // with iconv's "//" suffixes).
    static std::optional<CodePage> named(std::string_view name);

    const std::string& name() const { return name_; }

    // `bytes` of this code page as UTF-8; a byte or sequence the code page leaves
    // undefined becomes U+FFFD.
    std::string to_utf8(std::string_view bytes) const;

    // Bytes of a file or a terminal line as UTF-8: kept when they are valid UTF-8, else
    // read as this code page (files of the original system).
    std::string text_to_utf8(std::string_view bytes) const;

    // `utf8` in this code page; std::nullopt when it holds a character the code page
    // lacks, or bytes that are not UTF-8.
    std::optional<std::string> from_utf8(std::string_view utf8) const;

    // `utf8` in this code page with "?" for each character it lacks (and each byte that is
    // not UTF-8), cut before the first character that would not fit `capacity` bytes with
    // a terminator (at most capacity - 1 bytes).
    std::string from_utf8_lossy(std::string_view utf8, std::size_t capacity = kNoLimit) const;

    // The longest start of `utf8` whose form in this code page (as from_utf8_lossy gives
    // it) fits `capacity` bytes with a terminator. Never splits a character.
    std::string cut(std::string_view utf8, std::size_t capacity) const;

    // For a person, why `utf8` cannot be sent in this code page: the first character it
    // lacks, e.g. "ł" (U+0142) is not in code page WINDOWS-1252; std::nullopt when
    // every character is there.
    std::optional<std::string> describe_missing(std::string_view utf8) const;

    static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

private:
    explicit CodePage(std::string name) : name_(std::move(name)) {}

    std::string name_;
};

}  // namespace vantik
