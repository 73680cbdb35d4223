/*
 * Splits HOST[:PORT] text into host, optional port and an error kind: a leading bracket selects
 * the IPv6 form, otherwise exactly one colon separates a port, and any port must parse whole.
 */
#include "core/access/host_port.h"

#include <algorithm>
#include <charconv>

namespace vantik {

HostPort split_host_port(const std::string& text) {
    HostPort result;
    result.host = text;
    std::optional<std::string> port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        const std::string after = close == std::string::npos ? "" : text.substr(close + 1);
        // Only an empty rest or one starting with a colon passes: "[::1]:80" is accepted, "[::1]x"
        // is a brackets error.
        if (close == std::string::npos || !(after.empty() || after.starts_with(':'))) {
            result.error = HostPortError::brackets;
            return result;
        }
        result.host = text.substr(1, close - 1);
        if (!after.empty()) {
            port = after.substr(1);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const std::size_t colon = text.find(':');
        result.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port) {
        int value = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The whole port must be digits: "80a" stops early and an empty port fails to parse.
        if (error != std::errc() || end != port->data() + port->size() || value < 1 ||
            value > 65535) {
            result.error = HostPortError::port;
            return result;
        }
        result.port = value;
    }
    // "[]" or ":80" leaves an empty host.
    if (result.host.empty()) {
        result.error = HostPortError::no_host;
    }
    return result;
}

}  // namespace vantik
