// Messages of class "Aux ": the server's keep-alive, processor load and texts.
#include "core/connection/connection_state.h"

namespace vantik {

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
            connection.view->on_server_message(parse_text(message.payload));
            break;
        case kKindErr:
            connection.view->on_server_error(parse_text(message.payload));
            break;
        default:
            break;
    }
}

}  // namespace vantik
