// Fuzzes the XML paths of the reader: the input holds the sheet, shared strings and styles parts, separated by
// two NUL bytes, and is wrapped into a valid package so mutations reach the parsers instead of the zip checks.
#include "tests/fuzz/tablecheck.h"
#include "workbook/xlsxreader.h"

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Cuts the input into up to three byte ranges, wraps them as sheet, shared strings and styles in
// an otherwise fixed package built in memory, and reads the sheet "Data" back. The fixed parts
// form the chain the reader follows: the root relationships name the workbook, and its rId1 names
// the worksheet. A WorkbookError is an accepted end; a table that does come back goes through
// checkTable, which aborts on a bad one.
const char contentTypes[] =
    R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
const char rootRels[] =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
const char workbook[] =
    R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)";
// These targets are fixed, so an input with one or two parts gives relationships whose part is
// absent from the package.
const char workbookRels[] =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";

// Needs at least one part, as parts[0] is read unchecked; a missing second or third part becomes
// an empty view.
std::string buildPackage(const std::vector<std::string_view> &parts) {
    const std::pair<const char *, std::string_view> files[] = {
        {"[Content_Types].xml", contentTypes},
        {"_rels/.rels", rootRels},
        {"xl/workbook.xml", workbook},
        {"xl/_rels/workbook.xml.rels", workbookRels},
        {"xl/worksheets/sheet1.xml", parts[0]},
        {"xl/sharedStrings.xml", parts.size() > 1 ? parts[1] : std::string_view()},
        {"xl/styles.xml", parts.size() > 2 ? parts[2] : std::string_view()},
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    // The archive takes over one reference to the buffer and zip_close drops it. This extra one
    // keeps the finished bytes readable afterwards.
    zip_source_keep(buffer);
    for (const auto &[name, content] : files) {
        // Empty shared strings and styles are left out, but an empty sheet is still stored.
        if (content.empty() && std::string_view(name) != "xl/worksheets/sheet1.xml")
            continue;
        // The last argument 0 means libzip neither copies nor frees the bytes. It reads them in
        // zip_close, so the content must live until then.
        zip_source_t *source = zip_source_buffer(zip, content.data(), content.size(), 0);
        zip_int64_t index = zip_file_add(zip, name, source, ZIP_FL_OVERWRITE);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // Writes the archive into the buffer; its size can be asked for only after this.
    zip_close(zip);
    std::string bytes;
    zip_stat_t stat;
    zip_source_stat(buffer, &stat);
    bytes.resize(stat.size);
    zip_source_open(buffer);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> parts;
    // The third part takes the whole rest, separators included: A, B, C and D joined by separators
    // give A, B and "C\0\0D". Empty input gives one empty part.
    for (std::size_t start = 0; parts.size() < 3;) {
        // The length 2 is needed, since the literal alone would end at its first NUL.
        std::size_t separator = input.find(std::string_view("\0\0", 2), start);
        if (separator == std::string_view::npos || parts.size() == 2) {
            parts.push_back(input.substr(start));
            break;
        }
        parts.push_back(input.substr(start, separator - start));
        start = separator + 2;
    }
    std::string package = buildPackage(parts);
    // The real limits, so that what they let through is fuzzed too.
    const XlsxReadLimits limits;
    try {
        SheetTable table = readSheetFromMemory(package.data(), package.size(), "Data", "fuzz", limits);
        checkTable(table);
    } catch (const WorkbookError &) {
    }
    return 0;
}
