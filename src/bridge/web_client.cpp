/*
 * Wires the browser client into the bridge's HTTP server. attach loads the page folder first, adds
 * a password gate only when a password file is given, adds the page handler, then creates the
 * camera sockets and attaches them too. The gate and handler lambdas hold raw pointers to objects
 * this class owns, so the WebClient must outlive the server's use of them. close() drops only the
 * sockets; the pages and the access gate live until the WebClient is destroyed.
 */
#include "bridge/web_client.h"

#include <unistd.h>

#include "bridge/camera_socket.h"
#include "bridge/web_access.h"
#include "bridge/web_pages.h"
#include "core/access/password_file.h"

namespace vantik::bridge {

WebClient::WebClient() : pages_(std::make_unique<WebPages>()) {}

WebClient::~WebClient() = default;

bool WebClient::attach(HttpServer& http, const std::vector<Camera*>& cameras,
                       const BridgeOptions& options, std::vector<std::string>& warnings,
                       std::string& error) {
    // When the pages cannot be loaded, attach returns before anything is added to `http`.
    if (!pages_->load(find_web_folder(), error)) {
        return false;
    }
    if (options.access_password_file) {
        const PasswordFile file =
            read_password_file(*options.access_password_file, ::getegid(), options.code_page);
        if (!file.ok) {
            error = file.error;
            return false;
        }
        // A readable password file is only a warning: attach goes on and uses the password.
        if (!file.exposure.empty()) {
            warnings.push_back("access password file " + *options.access_password_file +
                               " can be read by other users (" + file.advice + ")");
        }
        // Browsers send the password as UTF-8.
        access_ = std::make_unique<WebAccess>(options.code_page.to_utf8(file.password),
                                              pages_->text("login.html"));
        // A raw pointer is captured because access_ keeps ownership; the gate stays valid as long
        // as this WebClient.
        WebAccess* access = access_.get();
        http.add_gate([access](SoupServerMessage* message, const std::string& path) {
            return access->gate(message, path);
        });
    }
    const WebPages* pages = pages_.get();
    // The camera vector is copied into the lambda, but the cameras it points to must outlive the
    // server.
    http.add_handler([pages, cameras](SoupServerMessage* message, const std::string& path) {
        return pages->serve(message, path, cameras);
    });
    SocketOptions socket_options;
    socket_options.talk = options.talk;
    socket_options.max_sockets = options.max_viewers;
    // The sockets are made last, so a failure earlier leaves sockets_ empty and close() harmless.
    sockets_ = std::make_unique<CameraSockets>(cameras, socket_options);
    sockets_->attach(http);
    return true;
}

void WebClient::close() {
    sockets_.reset();
}

}  // namespace vantik::bridge
