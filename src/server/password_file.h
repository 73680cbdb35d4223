#pragma once
// The server's password: the first line of a file, without its line end ("\n" or "\r\n").
#include <sys/types.h>
#include <string>

namespace vantik {

struct PasswordFile {
    bool ok = false;
    std::string password;  // the secret; never logged
    std::string error;     // why it could not be used (when !ok)
    // Who may read the file who should not, when anybody: "others", or the group when it
    // may read the file and is not the server's own group. Empty when only the owner and
    // the server's group can read it (the package's root:vantik 0640).
    std::string exposure;
    std::string advice;  // the command that fixes the exposure
};

// Reads at most the first 4096 bytes of `path`. An empty first line, or one longer than
// a client can send (kPasswordCapacity - 1 bytes), is refused. `own_group` is the group
// the server runs as (getegid()).
PasswordFile read_password_file(const std::string& path, gid_t own_group);

}  // namespace vantik
