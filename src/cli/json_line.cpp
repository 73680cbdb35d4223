/*
 * Builds the --events objects and prints each compactly on one line, ending in a newline.
 */
#include "cli/json_line.h"

namespace vantik::cli {

JsonObject event_object(std::string_view name) {
    JsonObject object;
    object["event"] = name;
    return object;
}

std::string json_line(const JsonObject& object) {
    return object.dump(-1, ' ', false, JsonObject::error_handler_t::replace) + "\n";
}

}  // namespace vantik::cli
