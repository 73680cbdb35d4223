#pragma once
// The server's password: the first line of a file, without its line end ("\n" or "\r\n"),
// as bytes of the clients' code page, which is what the login digest is taken over.
#include <string>

#include "core/text/code_page.h"

namespace vantik {

struct PasswordFile {
    bool ok = false;
    std::string password;             // the secret in the code page; never logged
    std::string error;                // why it could not be read (when !ok)
    bool readable_by_others = false;  // group or others may read the file
};

// Reads at most the first 4096 bytes of `path`; an empty first line is refused. A line of
// valid UTF-8 is converted to `code_page` and refused when it holds a character the code
// page lacks; any other line is taken as written in the code page already.
PasswordFile read_password_file(const std::string& path, const CodePage& code_page = CodePage());

}  // namespace vantik
