#pragma once
// A password kept in a file (the server's, the bridge's cameras'): the first line of a file,
// without its line end ("\n" or "\r\n"), as bytes of the clients' code page, which is what the
// login digest is taken over.
#include <sys/types.h>

#include <string>

#include "core/text/code_page.h"

namespace vantik {

// Who may read a file holding secrets who should not, when anybody: "others", or the group
// when it may read the file and is not the reader's own group. Empty when only the owner
// and the reader's group can read it (the package's root:vantik 0640).
struct FileExposure {
    std::string exposure;
    std::string advice;  // the command that fixes the exposure
};

// The exposure of the file at `path` for a reader running as `own_group` (getegid());
// empty when the file cannot be looked at.
FileExposure file_exposure(const std::string& path, gid_t own_group);

struct PasswordFile {
    bool ok = false;
    std::string password;  // the secret in the code page; never logged
    std::string error;     // why it could not be used (when !ok)
    std::string exposure;  // as FileExposure

    std::string advice;  // the command that fixes the exposure
};

// Reads at most the first 4096 bytes of `path`; an empty first line is refused. A line of
// valid UTF-8 is converted to `code_page` and refused when it holds a character the code
// page lacks; any other line is taken as written in the code page already. A password
// longer than a client can send (kPasswordCapacity - 1 bytes in the code page) is
// refused. `own_group` is the group the reading program runs as (getegid()).
PasswordFile read_password_file(const std::string& path, gid_t own_group,
                                const CodePage& code_page = CodePage());

}  // namespace vantik
