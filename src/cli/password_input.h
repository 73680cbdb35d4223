#pragma once
// Where vantik-cli takes the password from: the first line of a file, or the terminal
// with echo switched off. Never the command line.
#include <optional>
#include <string>

namespace vantik::cli {

// The first line of `path` without its line end; nullopt (with a reason in *error) when
// the file cannot be read.
std::optional<std::string> read_password_file(const std::string& path, std::string* error);

// Shows `prompt` on the terminal and reads one line without echo; nullopt when there is
// no terminal or reading fails.
std::optional<std::string> prompt_password(const char* prompt);

}  // namespace vantik::cli
