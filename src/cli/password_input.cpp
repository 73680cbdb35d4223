/*
 * Gets the password from a file's first line or from the terminal, and checks its length against
 * what the login can carry before anything is sent.
 */
#include "cli/password_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/protocol/handshake.h"

namespace vantik::cli {

namespace {
// Far more than a login takes (291 characters); the rest of a longer line is dropped.
constexpr std::size_t kLongestLine = 4096;
}  // namespace

std::optional<std::string> password_problem(const std::string& password) {
    if (password.empty()) {
        return "the password is empty";
    }
    if (password.size() > kPasswordCapacity - 1) {
        return "the password is " + std::to_string(password.size()) + " bytes long; at most " +
               std::to_string(kPasswordCapacity - 1) + " are allowed";
    }
    return std::nullopt;
}

std::optional<std::string> read_password_file(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "can't read password file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The permission check only warns; the file is still read.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::fprintf(stderr,
                     "vantik-cli: warning: %s can be read by group or others (chmod 600 it)\n",
                     path.c_str());
    }
    std::string line;
    std::getline(file, line);
    // An empty file sets only eof and fail, so an empty string comes back, which password_problem
    // then refuses.
    if (file.bad()) {
        *error = "can't read password file " + path;
        return std::nullopt;
    }
    // Drops the carriage return that CRLF line ends leave behind.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::optional<std::string> prompt_password(const char* prompt) {
    // Opens the terminal itself, so the prompt works even when standard input or output is
    // redirected.
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) {
        std::fprintf(stderr, "No terminal to ask for the password; use --password-file\n");
        return std::nullopt;
    }
    termios saved{};
    // When tcgetattr fails, the line is read with echo left as it is.
    const bool is_terminal = tcgetattr(tty, &saved) == 0;
    if (is_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed ahead, so nothing typed before the prompt becomes
        // part of the password.
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] const ssize_t shown = write(tty, prompt, std::strlen(prompt));
    std::string line;
    bool complete = false;
    char c = 0;
    while (read(tty, &c, 1) == 1) {
        if (c == '\n') {
            complete = true;
            break;
        }
        // Bytes past kLongestLine are still read up to the newline, but dropped.
        if (line.size() < kLongestLine) {
            line.push_back(c);
        }
    }
    if (is_terminal) {
        tcsetattr(tty, TCSAFLUSH, &saved);
    }
    // With echo off the user's Enter printed nothing, so this ends the prompt line.
    [[maybe_unused]] const ssize_t newline = write(tty, "\n", 1);
    close(tty);
    // End of input with nothing typed fails; a bare Enter gives an empty password, and end of
    // input after some bytes returns those bytes.
    if (!complete && line.empty()) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace vantik::cli
