/*
 * Keeps the browser client's files in memory and answers requests for them. find_web_folder picks
 * the folder once. load reads each regular file with a plain lowercase name of at most 1 MiB into
 * a map keyed by file name, with a content type taken from its extension. It fails unless
 * index.html, camera.html and login.html are among them. serve then answers GET and HEAD for "/",
 * "/web/NAME" and "/camera/NAME/" from that map alone, without touching the disk again.
 */
#include "bridge/web_pages.h"

#include <libsoup/soup.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace vantik::bridge {

namespace {

constexpr std::uintmax_t kLargestFile = 1024 * 1024;

// Only plain names: the folder's own files, never a path out of it.
bool plain_name(const std::string& name) {
    // A leading dot rejects ".", ".." and hidden files; the character test then rejects "/" and
    // upper case. For example "app.js" passes, while "../x", "App.js" and "a/b" do not.
    if (name.empty() || name.front() == '.') {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

// Only lowercase names get here, so ".html" is the only spelling that needs matching; "README" or
// "x.txt" fall to application/octet-stream.
std::string content_type(const std::string& name) {
    const std::string extension = std::filesystem::path(name).extension().string();
    if (extension == ".html") {
        return "text/html; charset=utf-8";
    }
    if (extension == ".css") {
        return "text/css; charset=utf-8";
    }
    if (extension == ".js") {
        return "text/javascript; charset=utf-8";
    }
    if (extension == ".svg") {
        return "image/svg+xml";
    }
    if (extension == ".png") {
        return "image/png";
    }
    return "application/octet-stream";
}

// The error_code overload keeps a missing or unreadable path from throwing; either counts as not a
// folder.
bool is_folder(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

// For a program at /usr/bin/vantik-bridge, the installed folder is /usr/share/vantik/web. An empty
// result makes load fail with its own message.
std::string find_web_folder() {
    const std::filesystem::path program(executable_path());
    const std::string installed =
        (program.parent_path().parent_path() / "share/vantik/web").string();
    if (is_folder(installed)) {
        return installed;
    }
    if (is_folder(VANTIK_WEB_SOURCE_DIR)) {
        return VANTIK_WEB_SOURCE_DIR;
    }
    return "";
}

bool WebPages::load(const std::string& folder, std::string& error) {
    // An empty folder name is how find_web_folder reports that neither folder exists.
    if (folder.empty()) {
        error = "the web pages were not found (share/vantik/web beside the program)";
        return false;
    }
    std::error_code failure;
    // With an error_code, a folder that cannot be opened yields an empty loop, and `failure` is
    // reported after it.
    for (const auto& entry : std::filesystem::directory_iterator(folder, failure)) {
        const std::string name = entry.path().filename().string();
        // Skipped files are left out silently, so a required page over 1 MiB is later reported as
        // missing.
        if (!entry.is_regular_file() || !plain_name(name) || entry.file_size() > kLargestFile) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in) {
            error = "cannot read the web page " + entry.path().string();
            return false;
        }
        files_[name] = File{content_type(name), body.str()};
    }
    if (failure) {
        error = "cannot read the web pages in " + folder + ": " + failure.message();
        return false;
    }
    // These three are read later with files_.at, which relies on this check having passed.
    for (const char* needed : {"index.html", "camera.html", "login.html"}) {
        if (!files_.contains(needed)) {
            error = std::string("the web page ") + needed + " is missing from " + folder;
            return false;
        }
    }
    return true;
}

std::string WebPages::text(const std::string& name) const {
    const auto file = files_.find(name);
    // Returns a copy, so the caller keeps its text even if the map changes.
    return file == files_.end() ? std::string() : file->second.body;
}

void WebPages::answer(SoupServerMessage* message, const File& file) const {
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    // no-cache makes the browser revalidate, so pages changed in the folder show after a restart
    // of the bridge.
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    // The pages use nothing but the bridge itself.
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 "default-src 'self'; img-src 'self' blob:; "
                                 "connect-src 'self'; frame-ancestors 'none'");
    // nosniff keeps browsers to the content type chosen by content_type.
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // SOUP_MEMORY_COPY makes libsoup copy the body, so the map entry need not outlive the
    // response.
    soup_server_message_set_response(message, file.type.c_str(), SOUP_MEMORY_COPY, file.body.data(),
                                     file.body.size());
}

bool WebPages::serve(SoupServerMessage* message, const std::string& path,
                     const std::vector<Camera*>& cameras) const {
    const std::string method = soup_server_message_get_method(message);
    // Returning false leaves other methods, such as the login's POST, to other handlers.
    if (method != "GET" && method != "HEAD") {
        return false;
    }
    if (path == "/") {
        answer(message, files_.at("index.html"));
        return true;
    }
    static const std::string kWeb = "/web/";
    if (path.rfind(kWeb, 0) == 0) {
        // The rest of the path is looked up as a key, so "/web/" alone or "/web/../x" matches no
        // file.
        const auto file = files_.find(path.substr(kWeb.size()));
        if (file == files_.end()) {
            return false;
        }
        answer(message, file->second);
        return true;
    }
    // "/camera/NAME/": the page of a camera that exists.
    static const std::string kCamera = "/camera/";
    // "/camera/" is 8 characters, so a path needs at least 10: "/camera/a/" gives the name "a",
    // while "/camera//" is refused.
    if (path.rfind(kCamera, 0) == 0 && path.size() > kCamera.size() + 1 && path.back() == '/') {
        const std::string name = path.substr(kCamera.size(), path.size() - kCamera.size() - 1);
        for (const Camera* camera : cameras) {
            // The name is matched both as given and against the camera's name after
            // percent_encode, since the path may still carry escapes.
            if (camera->name() == name || percent_encode(camera->name()) == name) {
                answer(message, files_.at("camera.html"));
                return true;
            }
        }
    }
    return false;
}

}  // namespace vantik::bridge
