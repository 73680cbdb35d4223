#pragma once
// Which cameras the bridge serves: every phonebook contact with a saved password, then
// every --camera. Names must be unique; a later camera of a name already taken is left
// out with a warning, and so is a contact without a saved password. A phonebook holding
// saved passwords that others can read gets a warning, as a password file does.
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/camera.h"

namespace vantik::bridge {

struct CameraList {
    std::vector<CameraSettings> cameras;
    std::vector<std::string> warnings;  // cameras left out and why; files open to others
    std::string error;                  // set when a password file cannot be read
};

// `phonebook_path` empty: no phonebook.
// Texts of a phonebook that is not UTF-8, and the servers' texts, are in `code_page`.
CameraList load_cameras(const std::string& phonebook_path, const std::vector<CameraOption>& options,
                        const CodePage& code_page);

// The desktop client's phonebook: "vantik.csv" beside this program, or the per-user
// fallback when that folder is not writable (the client's own rule).
std::string client_phonebook_path();

}  // namespace vantik::bridge
