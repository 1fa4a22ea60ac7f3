// Where an export may write: nowhere that holds anything but an earlier export of the same kind.
#include "operations/exporttarget.h"

#include "operations/operationerror.h"
#include "workbook/workbookerror.h"
#include "workbook/xmlscanner.h"

#include <zip.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The workbook part of an export is a few hundred bytes; one far larger is no export of ours.
constexpr zip_uint64_t kMaxWorkbookPartBytes = 1 << 20;

// The names of the workbook's sheets (at most two: enough to tell "only one"), or none when the file is no xlsx
// workbook that can be read.
std::optional<std::vector<std::string>> sheetNames(const std::string &path) {
    int error = 0;
    // Opened read-only and released with zip_discard, which drops the handle without writing
    // anything back to the file being examined.
    std::unique_ptr<zip_t, void (*)(zip_t *)> zip(zip_open(path.c_str(), ZIP_RDONLY, &error), zip_discard);
    if (!zip)
        return std::nullopt;
    const zip_int64_t index = zip_name_locate(zip.get(), "xl/workbook.xml", 0);
    if (index < 0)
        return std::nullopt;
    // Declared after the archive, so it is destroyed first and the part is closed while its
    // archive is still open.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> part(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
    if (!part)
        return std::nullopt;
    zip_uint64_t read = 0;
    bool tooLarge = false;
    XmlScanner xml(
        [&](char *buffer, std::size_t capacity) -> std::size_t {
            const zip_int64_t got = zip_fread(part.get(), buffer, capacity);
            if (got < 0)
                throw OperationError("cannot read");
            // Thrown because returning 0 would pass for a normal end of the part.
            read += static_cast<zip_uint64_t>(got);
            // Counts the unpacked bytes actually delivered: 1048576 are accepted, one more sets
            // the flag and ends the input.
            if (read > kMaxWorkbookPartBytes) {
                tooLarge = true;
                return 0;
            }
            return static_cast<std::size_t>(got);
        },
        "xl/workbook.xml");
    std::vector<std::string> names;
    try {
        for (XmlScanner::Event event; (event = xml.next()) != XmlScanner::Event::End;) {
            if (event == XmlScanner::Event::StartElement && xml.name() == "sheet") {
                names.emplace_back(xml.attribute("name"));
                // A second sheet already rules the workbook out, so the rest of the part is not
                // read.
                if (names.size() > 1)
                    break;
            }
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Input cut off at the limit may have ended without an exception, so the names gathered so far
    // must not count as the full list.
    if (tooLarge)
        return std::nullopt;
    return names;
}

} // namespace

void checkExportTarget(const std::string &path, const std::string &sheetName) {
    std::error_code error;
    const fs::path native = fs::u8path(path);
    // Looks at the link itself, so a link to nothing counts as something present instead of a free
    // path.
    const fs::file_status link = fs::symlink_status(native, error);
    if (error || link.type() == fs::file_type::not_found) {
        // A missing file can also set the error code, and that code alone means the path is free.
        // Any other error, such as a denied permission, leaves the answer unknown and stops the
        // export.
        if (error && error != std::errc::no_such_file_or_directory)
            throw WorkbookError("Cannot tell what is at " + path + " (" + error.message() + "); nothing was written");
        return;
    }
    const std::string kept = " is left as it is. An export replaces only an earlier export of its kind (a workbook "
                             "whose only sheet is \"" +
                             sheetName + "\"): choose another file name";
    // Follows links this time: a link to a folder is reported as a folder, while a link to
    // nothing, or a failed query, gives a type that the regular file test below refuses.
    const fs::file_status target = fs::status(native, error);
    if (target.type() == fs::file_type::directory)
        throw WorkbookError("The folder " + path + kept);
    if (target.type() != fs::file_type::regular)
        throw WorkbookError(path + " is not a regular file and" + kept);
    const auto names = sheetNames(path);
    if (!names)
        throw WorkbookError("The file " + path + " is not an xlsx workbook and" + kept);
    // The size is tested first, so front() is not reached for a workbook with no sheets. The name
    // must match exactly, including case.
    if (names->size() != 1 || names->front() != sheetName)
        throw WorkbookError("The workbook " + path + " holds other sheets than \"" + sheetName + "\" and" + kept);
}
