// Messages of class "Aux ": the server's keep-alive, processor load and texts.
#include "core/connection/connection_state.h"

namespace vantik {

namespace {

// The text of a "Msg " or "Err " in the server's code page, as UTF-8.
std::string server_text(const Connection& connection, const Message& message) {
    return connection.contact->code_page().to_utf8(parse_text(message.payload));
}

}  // namespace

void handle_aux_message(Connection& connection, ConnectionLoopState& state, Message& message) {
    switch (message.kind_code) {
        case kKindKpAl:
            state.last_keepalive_received = connection.ticks();
            break;
        case kKindCpu:
            if (const std::optional<std::int32_t> percent = parse_processor_load(message.payload)) {
                connection.view->on_remote_cpu(*percent);
            }
            break;
        case kKindMsg:
            connection.view->on_server_message(server_text(connection, message));
            break;
        case kKindErr:
            connection.view->on_server_error(server_text(connection, message));
            break;
        default:
            break;
    }
}

}  // namespace vantik
