#pragma once
// One JSON object per line, built field by field. Texts are written as the bytes they
// are, with quotes, backslashes and control characters escaped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantik::cli {

std::string json_escape(std::string_view text);

class JsonLine {
public:
    explicit JsonLine(std::string_view event);
    JsonLine& text(std::string_view key, std::string_view value);
    JsonLine& number(std::string_view key, std::int64_t value);
    JsonLine& boolean(std::string_view key, bool value);
    JsonLine& texts(std::string_view key, const std::vector<std::string>& values);
    // The finished object with a trailing newline.
    std::string str() const;

private:
    void key(std::string_view name);
    std::string body_;
};

}  // namespace vantik::cli
