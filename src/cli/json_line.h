#pragma once
// The JSON lines of --events: one object per event, "event" first, then its fields in
// the order given. Bytes of a text that are not UTF-8 become U+FFFD, so every line is
// valid UTF-8 JSON whatever a server sends.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantik::cli {

using JsonObject = nlohmann::ordered_json;

// {"event": name}, for the caller to add fields to.
JsonObject event_object(std::string_view name);
// The object on one line, with a trailing newline.
std::string json_line(const JsonObject& object);

}  // namespace vantik::cli
