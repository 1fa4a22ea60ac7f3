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

// Small limits, so that the node counts and the text of both readers meet them.
constexpr std::size_t kSmallNodeLimit = 64;
constexpr std::size_t kSmallTextLimit = 256;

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

void compareReaders(const std::string &body, std::size_t nodeLimit, std::size_t textLimit) {
    const std::optional<std::vector<SheetTable::Row>> taken = readWellFormedHandsets(body, nodeLimit, textLimit);
    if (!taken)
        return;
    const std::string lenient = outcome([&] { return readHandsetsLeniently(body, nodeLimit, textLimit); });
    const std::string xml = texts(*taken);
    if (xml != lenient) {
        std::fprintf(stderr, "the readers differ at limits %zu, %zu\nXML reader:\n%s\nHTML parser:\n%s\n", nodeLimit,
                     textLimit, xml.c_str(), lenient.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    compareReaders(body, kMaxHandsetTreeNodes, kMaxHandsetTextBytes);
    compareReaders(body, kSmallNodeLimit, kSmallTextLimit);
    try {
        const SheetTable table = devicesTable(readHandsets(body));
        for (const SheetTable::Row &row : table.rows())
            for (const CellValue &cell : row)
                (void)cell.cellText();
    } catch (const OperationError &) {
    }
    return 0;
}
