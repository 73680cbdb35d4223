#pragma once
// Where vantik-cli takes the password from: the first line of a file, or the terminal
// with echo switched off. Never the command line.
#include <optional>
#include <string>

namespace vantik::cli {

// The first line of `path` without its line end; nullopt (with a reason in *error) when
// the file cannot be read. Warns on standard error when group or others may read it.
std::optional<std::string> read_password_file(const std::string& path, std::string* error);

// Why `password` (its bytes as sent, in the server's code page) cannot log in: empty, or
// longer than the login takes (291 bytes; never cut, since a cut password would fail in
// a way nobody could tell). nullopt when fine.
std::optional<std::string> password_problem(const std::string& password);

// Shows `prompt` on the terminal and reads one line without echo; nullopt when there is
// no terminal or reading fails.
std::optional<std::string> prompt_password(const char* prompt);

}  // namespace vantik::cli
