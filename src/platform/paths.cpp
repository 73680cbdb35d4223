#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace vantik {

namespace {

std::string_view parent_folder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string_view file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Creates `folder` and its missing parents with mode 0700; true when it exists afterwards.
bool make_folders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// The process umask, read without changing it (umask(2) can only be read by setting it,
// which would race with other threads creating files).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    return 022;
}

void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string executable_path() {
    std::vector<char> buffer(PATH_MAX);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return {};
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string replace_extension(std::string_view path, std::string_view extension) {
    const std::size_t name_start = path.size() - file_name(path).size();
    const std::size_t dot = path.rfind('.');
    std::string result(path);
    if (dot != std::string_view::npos && dot >= name_start) {
        result.resize(dot);
    }
    result += extension;
    return result;
}

std::string config_path_for(std::string_view exe_path, std::string_view extension,
                            bool exe_folder_writable, const char* xdg_config_home,
                            const char* home) {
    std::string beside = replace_extension(exe_path, extension);
    if (exe_folder_writable) {
        return beside;
    }
    std::string base;
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
        base = xdg_config_home;
    } else if (home != nullptr && home[0] != '\0') {
        base = std::string(home) + "/.config";
    } else {
        return beside;
    }
    return base + "/vantik/" + std::string(file_name(beside));
}

std::string config_file_path(std::string_view extension) {
    const std::string exe = executable_path();
    const std::string folder(parent_folder(exe));
    const bool writable = !exe.empty() && ::access(folder.c_str(), W_OK) == 0;
    std::string path = config_path_for(exe.empty() ? "vantik" : exe, extension, writable,
                                       std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (!writable) {
        make_folders(std::string(parent_folder(path)));
    }
    return path;
}

bool replace_file_atomically(const std::string& path, mode_t mode,
                             const std::function<bool(std::FILE*)>& write) {
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    bool ok = ::fchmod(fd, mode & ~current_umask()) == 0;
    ok = ok && write(file);
    ok = ok && std::fflush(file) == 0 && std::ferror(file) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = std::fclose(file) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    sync_folder(std::string(parent_folder(path)));
    return true;
}

}  // namespace vantik
