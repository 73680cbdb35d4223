#pragma once
// The server's password: the first line of a file, without its line end ("\n" or "\r\n").
#include <string>

namespace vantik {

struct PasswordFile {
    bool ok = false;
    std::string password;             // the secret; never logged
    std::string error;                // why it could not be read (when !ok)
    bool readable_by_others = false;  // group or others may read the file
};

// Reads at most the first 4096 bytes of `path`; an empty first line is refused.
PasswordFile read_password_file(const std::string& path);

}  // namespace vantik
