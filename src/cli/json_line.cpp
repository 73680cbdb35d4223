#include "cli/json_line.h"

#include <cstdio>

namespace vantik::cli {

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

JsonLine::JsonLine(std::string_view event) {
    body_ = "{\"event\":\"" + json_escape(event) + "\"";
}

void JsonLine::key(std::string_view name) {
    body_ += ",\"";
    body_ += json_escape(name);
    body_ += "\":";
}

JsonLine& JsonLine::text(std::string_view name, std::string_view value) {
    key(name);
    body_ += "\"" + json_escape(value) + "\"";
    return *this;
}

JsonLine& JsonLine::number(std::string_view name, std::int64_t value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::boolean(std::string_view name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::texts(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    body_ += "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        body_ += (i == 0 ? "\"" : ",\"") + json_escape(values[i]) + "\"";
    }
    body_ += "]";
    return *this;
}

std::string JsonLine::str() const {
    return body_ + "}\n";
}

}  // namespace vantik::cli
