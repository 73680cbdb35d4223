// Feeds a settings file to settings_load and writes the result back out: every value must
// stay within its bounds and capacity whatever the file held.
#include <cstdint>
#include <cstdio>

#include "core/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (file == nullptr) {
        return 0;
    }
    vantik::SettingsTable table;
    vantik::settings_init(table, "/nonexistent/vantik-fuzz.ini");
    vantik::settings_load(table, file);
    std::fclose(file);
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        vantik::settings_save(table, sink);
        std::fclose(sink);
    }
    return 0;
}
