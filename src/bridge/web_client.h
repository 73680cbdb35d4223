#pragma once
// The browser client on the bridge's HTTP server: the pages (the wall, a camera's page),
// the camera sockets with sound and talk-back, and the access password in front of all
// of HTTP when one is given.
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/camera.h"
#include "bridge/http_server.h"

namespace vantik::bridge {

class CameraSockets;
class WebAccess;
class WebPages;

class WebClient {
public:
    WebClient();
    ~WebClient();
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // Adds everything to `http` before it starts; false with a reason in `error`.
    // `warnings` gets what the operator should know (a readable password file).
    bool attach(HttpServer& http, const std::vector<Camera*>& cameras, const BridgeOptions& options,
                std::vector<std::string>& warnings, std::string& error);
    // Closes the sockets; after the HTTP server stopped and before the cameras go.
    void close();

private:
    std::unique_ptr<WebPages> pages_;
    std::unique_ptr<WebAccess> access_;
    std::unique_ptr<CameraSockets> sockets_;
};

}  // namespace vantik::bridge
