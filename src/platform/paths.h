#pragma once
// Where the program keeps its files, and how it replaces them.
//
// The settings and default phonebook files live beside the executable, named after it
// with a new extension ("/opt/vantik/vantik" keeps "/opt/vantik/vantik.ini"). Where the
// executable's folder is not writable, the same file name is used under
// $XDG_CONFIG_HOME/vantik/ (or ~/.config/vantik/ when that variable is unset).
//
// replace_file_atomically() writes a whole new version of a file so that a crash, a kill
// or a full disk at any moment leaves either the old file or the new one, never a mix.
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace vantik {

// Full path of the running executable from /proc/self/exe; empty when it cannot be read.
std::string executable_path();

// `path` with everything from the last "." of its file-name part removed, then `extension`
// appended ("/a/viewer.exe" + ".ini" gives "/a/viewer.ini", "/a.b/viewer" gives "/a.b/viewer.ini").
std::string replace_extension(std::string_view path, std::string_view extension);

// The rule for a per-program file, without touching the file system: the executable's
// path with `extension` when its folder is writable; otherwise the same file name under
// `xdg_config_home`/vantik/ (used only when it is an absolute path) or `home`/.config/vantik/.
// With neither available the executable-based path is kept.
std::string config_path_for(std::string_view exe_path, std::string_view extension,
                            bool exe_folder_writable, const char* xdg_config_home,
                            const char* home);

// config_path_for() with this process's executable, folder access and environment. When
// the fallback folder is chosen it is created (mode 0700) if missing.
std::string config_file_path(std::string_view extension);

// Writes a new version of `path`: `write` fills the new text in memory, which goes to a
// temporary file in the same folder, flushed to disk and renamed over `path`; the folder
// is then synced. The new file gets `mode` less the process umask. `write` returns false
// to abandon the save. Returns true when the new file is in place; on any failure the
// temporary file is removed, `path` is left as it was and errno tells why. A process
// killed mid-save may leave a "<path>.tmp-XXXXXX" file behind, never a damaged `path`.
//
// A symbolic link is saved through: the file the links end at is replaced (the temporary
// file goes beside it) and the link stays. When that file's folder cannot take a new file
// or the rename is refused (a read-only folder, a sticky folder, a file mounted on its
// own) but the file itself is writable, it is rewritten in place, keeping its mode: a
// crash during that rewrite can leave a mix, which is better than saving nothing.
bool replace_file_atomically(const std::string& path, mode_t mode,
                             const std::function<bool(std::FILE*)>& write);

}  // namespace vantik
