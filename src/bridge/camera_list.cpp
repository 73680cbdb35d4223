/*
 * Builds the list of cameras the bridge serves from two sources in order: the phonebook's contacts
 * first, then each --camera option. Every candidate passes through one admission step that drops a
 * camera without a name, or one whose name is already taken, and records a warning for it. A
 * contact is only taken when it has a saved, non-empty password. Each option's password file is
 * read and checked in turn; the first one that cannot be read ends the load at once, and the list
 * comes back with its error set.
 */
#include "bridge/camera_list.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "core/access/password_file.h"
#include "core/phonebook/phonebook.h"
#include "platform/paths.h"

namespace vantik::bridge {

CameraList load_cameras(const std::string& phonebook_path, const std::vector<CameraOption>& options,
                        const CodePage& code_page) {
    CameraList list;
    // Names admitted so far. The first camera of a name wins, so a phonebook contact keeps its
    // name against a later --camera of the same name.
    std::set<std::string> names;
    // `origin` is the phonebook path or "--camera" and prefixes every warning this camera raises.
    auto add = [&](CameraSettings camera, const std::string& origin) {
        if (camera.name.empty()) {
            list.warnings.push_back(origin + ": a camera without a name is left out");
        } else if (!names.insert(camera.name).second) {
            list.warnings.push_back(origin + ": the name \"" + camera.name +
                                    "\" is taken already; left out");
        } else {
            list.cameras.push_back(std::move(camera));
        }
    };
    if (!phonebook_path.empty()) {
        Phonebook phonebook;
        phonebook_load(phonebook, phonebook_path, code_page);
        bool passwords = false;
        phonebook.visit([&](const PhonebookRow& row) {
            const ContactFields contact = row.contact->get();
            // A contact whose password was not saved, or is empty, cannot log in, so it is skipped
            // with a warning instead of failing the whole load.
            if (contact.save_password == 0 || contact.password.empty()) {
                list.warnings.push_back(phonebook_path + ": contact \"" + contact.name +
                                        "\" has no saved password; left out");
                return;  // nothing to log in with
            }
            // Records that at least one saved password was taken; only then does the phonebook's
            // readability matter.
            passwords = true;
            CameraSettings camera;
            camera.name = contact.name;
            camera.host = contact.host;
            camera.port = contact.port;
            camera.password = contact.password;
            camera.video_device = contact.video_device;
            camera.video_quality = contact.video_quality;
            camera.audio_rx_device = contact.audio_rx_device;
            camera.audio_rx_format = contact.audio_rx_format;
            camera.audio_tx_device = contact.audio_tx_device;
            camera.audio_tx_format = contact.audio_tx_format;
            camera.code_page = code_page;
            add(std::move(camera), phonebook_path);
        });
        // Exposure is judged against the process's effective group, the same as the password files
        // below.
        const FileExposure exposure = file_exposure(phonebook_path, ::getegid());
        if (passwords && !exposure.exposure.empty()) {
            list.warnings.push_back("phonebook " + phonebook_path +
                                    " holds saved passwords and can be read by " +
                                    exposure.exposure + " (" + exposure.advice + ")");
        }
    }
    for (const CameraOption& option : options) {
        const PasswordFile password =
            read_password_file(option.password_file, ::getegid(), code_page);
        // Stops at the first unreadable password file. Cameras added before it stay in the list,
        // so a caller must check `error` before using `cameras`.
        if (!password.ok) {
            list.error = password.error;
            return list;
        }
        if (!password.exposure.empty()) {
            list.warnings.push_back("password file " + option.password_file + " can be read by " +
                                    password.exposure + " (" + password.advice + ")");
        }
        // Cameras from options keep CameraSettings' default device, quality and sound-format
        // values; only name, host, port, password and code page are set.
        CameraSettings camera;
        camera.name = option.name;
        camera.host = option.host;
        camera.port = option.port;
        // The engine takes the password as UTF-8 and sends its code-page bytes.
        camera.password = code_page.to_utf8(password.password);
        camera.code_page = code_page;
        add(std::move(camera), "--camera");
    }
    return list;
}

std::string client_phonebook_path() {
    const std::string self = executable_path();
    // Keeps everything up to and including the last slash; with no slash, rfind gives npos and
    // npos + 1 is 0, so the folder is empty. For "/opt/v/bridge" the folder is "/opt/v/" and the
    // client is "/opt/v/vantik".
    const std::string folder = self.substr(0, self.rfind('/') + 1);
    const std::string client = folder + "vantik";
    // An empty folder counts as not writable. Either environment variable may be absent, in which
    // case getenv passes a null pointer on.
    return config_path_for(client, ".csv", !folder.empty() && ::access(folder.c_str(), W_OK) == 0,
                           std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

}  // namespace vantik::bridge
