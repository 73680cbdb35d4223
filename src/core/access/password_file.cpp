/*
 * Reads a password from the first line of a file and reports whether readers beyond the owner and
 * the reader's own group can read it. read_password_file opens the file once and judges exposure
 * with fstat on that descriptor. It then reads chunks until a newline, the end of the file or the
 * size limit, trims the line end, converts UTF-8 through the code page and checks the length
 * against what clients can send.
 */
#include "core/access/password_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/protocol/handshake.h"
#include "core/text/utf8.h"

namespace vantik {

namespace {

constexpr std::size_t kMaxPasswordFileRead = 4096;

std::string group_name(gid_t group) {
    // getgrgid_r writes into caller storage; any failure, including a buffer too small or an
    // unknown group, yields the numeric id instead of a name.
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->gr_name;
    }
    return std::to_string(group);
}

FileExposure judge_exposure(const std::string& path, const struct stat& info, gid_t own_group) {
    FileExposure result;
    // Others are checked first; group read access counts only when the group is not the reader's
    // own.
    if (info.st_mode & S_IROTH) {
        result.exposure = "others";
        result.advice = "chmod o-r " + path;
    } else if ((info.st_mode & S_IRGRP) && info.st_gid != own_group) {
        result.exposure = "group " + group_name(info.st_gid) +
                          ", which is not the reader's group " + group_name(own_group);
        result.advice = "chmod g-r " + path + ", or chgrp " + group_name(own_group) + " " + path;
    }
    return result;
}

}  // namespace

FileExposure file_exposure(const std::string& path, gid_t own_group) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    return judge_exposure(path, info, own_group);
}

PasswordFile read_password_file(const std::string& path, gid_t own_group,
                                const CodePage& code_page) {
    PasswordFile result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = "cannot open password file " + path + ": " + std::strerror(errno);
        return result;
    }
    struct stat info {};
    // Judging through the open descriptor checks the very file being read; when fstat fails,
    // exposure and advice stay empty.
    if (::fstat(fd, &info) == 0) {
        const FileExposure exposure = judge_exposure(path, info, own_group);
        result.exposure = exposure.exposure;
        result.advice = exposure.advice;
    }
    std::string text;
    char buffer[512];
    // Size is checked before each read, so up to 4095 + 512 bytes may be held; EINTR simply
    // retries.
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
        if (text.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    const auto end = text.find('\n');
    if (end != std::string::npos) {
        text.resize(end);
    }
    const std::size_t longest = kPasswordCapacity - 1;
    // The length error applies only when no newline turned up in at least 4096 bytes; a shorter
    // file without a newline is taken whole.
    if (end == std::string::npos && text.size() >= kMaxPasswordFileRead) {
        result.error = "password file " + path + ": the first line is longer than " +
                       std::to_string(kMaxPasswordFileRead) + " bytes; clients can send at most " +
                       std::to_string(longest);
        return result;
    }
    // Drops the carriage return of "\r\n"; a line of only "\r" becomes empty and is refused below.
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty()) {
        result.error = "password file " + path + " has an empty first line";
        return result;
    }
    // Text that is not valid UTF-8 is kept byte for byte. Conversion can change the length, so the
    // length check comes after it.
    if (is_utf8(text)) {
        std::optional<std::string> bytes = code_page.from_utf8(text);
        if (!bytes) {
            result.error = "the password in " + path +
                           " cannot be checked: " + code_page.describe_missing(text).value_or("");
            return result;
        }
        text = std::move(*bytes);
    }
    // Longest is kPasswordCapacity - 1, the room a client has for the password in the code page.
    if (text.size() > longest) {
        result.error = "password file " + path + ": the password is " +
                       std::to_string(text.size()) + " bytes long; clients can send at most " +
                       std::to_string(longest);
        return result;
    }
    result.password = std::move(text);
    result.ok = true;
    return result;
}

}  // namespace vantik
