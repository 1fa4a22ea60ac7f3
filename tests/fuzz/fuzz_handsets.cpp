// Fuzzes the handset list readers and the devices table: where the XML reader takes a body, the lenient HTML parser
// (with its CDATA unwrapping) must read the very same rows from it, or the same error at a small node limit.
#include "operations/handsets.h"
#include "operations/operationerror.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// A small limit, so that the node counts of both readers meet it.
constexpr std::size_t kSmallLimit = 64;

std::string texts(const std::vector<SheetTable::Row> &rows) {
    std::string result;
    for (const SheetTable::Row &row : rows) {
        for (const CellValue &cell : row)
            result += "[" + cell.text() + "]";
        result += "\n";
    }
    return result;
}

template <typename Read> std::string outcome(Read read) {
    try {
        return texts(read());
    } catch (const OperationError &error) {
        return std::string("error: ") + error.what();
    }
}

void compareReaders(const std::string &body, std::size_t limit) {
    const std::optional<std::vector<SheetTable::Row>> taken = readWellFormedHandsets(body, limit);
    if (!taken)
        return;
    const std::string lenient = outcome([&] { return readHandsetsLeniently(body, limit); });
    const std::string xml = texts(*taken);
    if (xml != lenient) {
        std::fprintf(stderr, "the readers differ at limit %zu\nXML reader:\n%s\nHTML parser:\n%s\n", limit, xml.c_str(),
                     lenient.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    compareReaders(body, kMaxHandsetTreeNodes);
    compareReaders(body, kSmallLimit);
    try {
        const SheetTable table = devicesTable(readHandsets(body));
        for (const SheetTable::Row &row : table.rows())
            for (const CellValue &cell : row)
                (void)cell.cellText();
    } catch (const OperationError &) {
    }
    return 0;
}
