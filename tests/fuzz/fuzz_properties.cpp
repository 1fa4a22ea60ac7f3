// Fuzzes the properties reader and writer: any bytes read as a settings file, and the entries read must come back
// unchanged after writing them out and reading again.
#include "settings/propertiesfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const PropertiesFile file = PropertiesFile::parse(std::string_view(reinterpret_cast<const char *>(data), size));
    const PropertiesFile again = PropertiesFile::parse(file.serialize());
    if (again.entries() != file.entries())
        std::abort();
    for (const auto &[key, value] : file.entries()) {
        if (file.value(key) != value)
            std::abort();
    }
    return 0;
}
