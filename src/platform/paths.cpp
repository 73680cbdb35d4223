#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>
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

// The file a save of `path` replaces: `path` itself or, when it is a symbolic link, the
// file its chain of links ends at, which need not exist. False (errno set) when a link
// cannot be read or the chain is longer than the system would follow.
bool link_target(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return true;
        }
        std::vector<char> buffer(PATH_MAX);
        const ssize_t length = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) >= buffer.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string link(buffer.data(), static_cast<std::size_t>(length));
        target = !link.empty() && link.front() == '/'
                     ? link
                     : std::string(parent_folder(target)) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// Writes all of `text` to `fd`; false with errno set when a write fails.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// What `write` puts into a file, in memory; false (errno set) when it gives up.
bool render(const std::function<bool(std::FILE*)>& write, std::string& text) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&data, &size);
    if (memory == nullptr) {
        return false;
    }
    errno = 0;
    bool ok = write(memory);
    ok = std::fflush(memory) == 0 && std::ferror(memory) == 0 && ok;
    const int error = errno != 0 ? errno : EIO;
    std::fclose(memory);
    if (ok) {
        text.assign(data, size);
    }
    std::free(data);
    errno = error;
    return ok;
}

// A temporary file beside `target` holding `text`, renamed over it. 0, or the errno of
// the step that failed (the temporary file is then gone).
int write_beside(const std::string& target, mode_t mode, std::string_view text) {
    std::string temporary = target + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    bool ok = ::fchmod(fd, mode & ~current_umask()) == 0;
    ok = ok && write_all(fd, text);
    ok = ok && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return error;
    }
    sync_folder(std::string(parent_folder(target)));
    return 0;
}

// Rewrites the existing file `target` with `text`: written from its start, then cut to
// the new length. False (errno set) when it cannot be opened for writing or a step fails.
bool rewrite_in_place(const std::string& target, std::string_view text) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write_all(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 &&
                    ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok) {
        errno = error;
        return false;
    }
    return closed;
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
    std::string target;
    std::string text;
    if (!link_target(path, target) || !render(write, text)) {
        return false;
    }
    const int error = write_beside(target, mode, text);
    if (error == 0) {
        return true;
    }
    const bool folder_refused =
        error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
    if (folder_refused && rewrite_in_place(target, text)) {
        return true;
    }
    errno = error;
    return false;
}

}  // namespace vantik
