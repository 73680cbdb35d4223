/*
 * Reads a password file's first line and turns it into the bytes of the clients' code page; every
 * failure is returned in the result's error field. The file is opened close-on-exec and checked
 * for group or other read rights. It is then read until a newline or the size cap, and the line
 * end is cut. Valid UTF-8 is converted through the code page, and anything else is kept byte for
 * byte.
 */
#include "server/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text/utf8.h"

namespace vantik {

namespace {
// Checked before each read of up to 512 bytes, so a file with no newline can yield a line of up to
// 4607 bytes.
constexpr std::size_t kMaxPasswordFileRead = 4096;
}

PasswordFile read_password_file(const std::string& path, const CodePage& code_page) {
    PasswordFile result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = "cannot open password file " + path + ": " + std::strerror(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        // When fstat fails, readable_by_others stays false and reading goes on.
        result.readable_by_others = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
    }
    std::string text;
    char buffer[512];
    while (text.size() < kMaxPasswordFileRead) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.error = "cannot read password file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return result;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Reading stops at the first chunk that holds a newline; later lines are never read.
        if (text.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    const auto end = text.find('\n');
    if (end != std::string::npos) {
        text.resize(end);
    }
    // Only one trailing "\r" is removed, so "secret\r\n" becomes "secret".
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty()) {
        result.error = "password file " + path + " has an empty first line";
        return result;
    }
    // A line that is not valid UTF-8 skips conversion and is taken as already in the code page.
    if (is_utf8(text)) {
        std::optional<std::string> bytes = code_page.from_utf8(text);
        if (!bytes) {
            result.error = "the password in " + path +
                           " cannot be checked: " + code_page.describe_missing(text).value_or("");
            return result;
        }
        text = std::move(*bytes);
    }
    result.password = std::move(text);
    result.ok = true;
    return result;
}

}  // namespace vantik
