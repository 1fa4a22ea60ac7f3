// Fuzzes the writer's handling of texts: any bytes (ill-formed UTF-8, control characters, escape-like runs, long
// texts) go into cells of a workbook, which must then read back as the repaired, escaped and cut texts.
#include "text/utf8.h"
#include "workbook/escapes.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A folder in memory where there is one: every run writes a workbook and libxlsxwriter's temporary files.
const std::string &targetPath() {
    static const std::string path = [] {
        std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz-writer-XXXXXX" : "/tmp/fuzz-writer-XXXXXX";
        if (!mkdtemp(folder.data()))
            std::abort();
        return folder + "/texts.xlsx";
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] {
                   std::remove(targetPath().c_str());
                   rmdir(targetPath().substr(0, targetPath().rfind('/')).c_str());
               }) == 0;
    }();
    (void)removedAtExit;
    return path;
}

void expect(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "writer text check failed: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Texts separated by NUL bytes, at most 16 of them in one row.
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> texts;
    for (std::size_t start = 0; texts.size() < 16;) {
        std::size_t end = input.find('\0', start);
        texts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    std::vector<std::string> names;
    SheetTable::Row row;
    std::vector<std::string> expected;
    for (const std::string &text : texts) {
        names.push_back("C" + std::to_string(names.size()));
        row.push_back(CellValue::fromText(text));
        std::string written = decodeXlsxEscapes(cellTextForWriting(text));
        std::string repaired = text::toValidUtf8(text);
        expect(text::isValidUtf8(written), "the written text is not UTF-8");
        expect(repaired.compare(0, written.size(), written) == 0, "the written text is no prefix of the repaired one");
        expected.push_back(written);
    }
    // The first text repeated past the cell limit goes through the cutting as well (a check without a file).
    if (!texts[0].empty()) {
        std::string longText;
        while (longText.size() <= maxCellCharacters + 16)
            longText += texts[0];
        std::string cut = decodeXlsxEscapes(cellTextForWriting(longText));
        std::size_t codePoints = 0;
        for (char c : cut)
            codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        expect(text::isValidUtf8(cut) && codePoints <= maxCellCharacters, "a cut text is too long or not UTF-8");
        expect(text::toValidUtf8(longText).compare(0, cut.size(), cut) == 0, "a cut text is no prefix");
    }
    SheetTable table(names, {row});
    writeSheet(table, targetPath(), "Data", logWorkbookOptions());
    SheetTable back = readSheet(targetPath(), "Data");
    expect(back.columnNames() == names, "the column names changed");
    bool anyText = false;
    for (const std::string &text : expected)
        anyText = anyText || !text.empty();
    expect(back.rowCount() == (anyText ? 1u : 0u), "the row count changed");
    for (std::size_t i = 0; anyText && i < expected.size(); ++i) {
        const CellValue &cell = back.rows()[0][i];
        expect(expected[i].empty() ? cell.isEmpty() : cell == CellValue::fromText(expected[i]),
               "a text did not read back as written");
    }
    return 0;
}
