#pragma once
// The HOST[:PORT] rule of the command lines: an IPv6 address is written [ADDRESS] or
// [ADDRESS]:PORT, and a text with more than one colon and no brackets is an IPv6 address
// without a port. The port is 1 to 65535.
#include <optional>
#include <string>

namespace vantik {

enum class HostPortError {
    none,
    brackets,  // "[" without "]", or "]" followed by something other than ":PORT"
    port,      // not a number from 1 to 65535
    no_host,
};

struct HostPort {
    std::string host;
    std::optional<int> port;  // none when the text gives no port
    HostPortError error = HostPortError::none;
};

HostPort split_host_port(const std::string& text);

}  // namespace vantik
