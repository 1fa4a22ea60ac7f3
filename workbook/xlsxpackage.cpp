// The zip package of an xlsx workbook, read with libzip.
#include "workbook/xlsxpackage.h"

#include "platform/inputfile.h"
#include "workbook/encryptedworkbook.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace xlsx {

namespace {

// Compared with the ids already kept, before the next entry is looked up, so once the map is full
// the next internal relationship is refused even if it repeats an id.
constexpr std::size_t maxRelationships = 100000;

using Event = XmlScanner::Event;

// Calls `read` only when libzip says the data is no zip archive, to tell an encrypted workbook
// from any other file; other failures keep libzip's own text. The error object stays the caller's
// to finish.
template <typename Read> std::string openErrorText(const std::string &label, zip_error_t *error, Read read) {
    if (zip_error_code_zip(error) == ZIP_ER_NOZIP) {
        if (isEncryptedWorkbook(std::move(read)))
            return "'" + label + "' is encrypted (saved with a password); save it without a password and try again";
        return "'" + label + "' is not an xlsx workbook (it is not a zip archive)";
    }
    // The text belongs to the error object, so it is copied into the message here, before the
    // caller calls zip_error_fini.
    return "Cannot open workbook '" + label + "': " + zip_error_strerror(error);
}

} // namespace

// Changes A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters are all above
// that range and pass through unchanged.
std::string asciiLowerCase(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A target with a leading slash counts from the package root, any other from the source part's
// folder. "xl/workbook.xml" with "../docProps/app.xml" joins to "xl/../docProps/app.xml" and gives
// "docProps/app.xml". The result never starts with a slash, as zip entry names are looked up
// without one.
std::string resolvePartName(const std::string &sourcePart, const std::string &target) {
    std::string joined;
    if (!target.empty() && target[0] == '/') {
        joined = target.substr(1);
    } else {
        std::size_t slash = sourcePart.rfind('/');
        joined = (slash == std::string::npos ? std::string() : sourcePart.substr(0, slash + 1)) + target;
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The last segment has no slash after it, so its end is taken as the text's size and start
    // then moves one past it, which ends the loop. With "<=", an empty text or a trailing slash
    // yields one empty segment, dropped below.
    while (start <= joined.size()) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos)
            slash = joined.size();
        std::string segment = joined.substr(start, slash - start);
        if (segment == "..") {
            // A ".." at the root has nothing to remove and is ignored, so a name cannot climb out
            // of the package.
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = slash + 1;
    }
    std::string result;
    for (const std::string &segment : segments)
        result += (result.empty() ? "" : "/") + segment;
    return result;
}

[[noreturn]] void refuseLongList(const std::string &label, const std::string &partName, std::size_t limit,
                                 const char *entries) {
    throw WorkbookError("'" + label + "' is not a readable xlsx workbook: part '" + partName + "' lists more than " +
                        std::to_string(limit) + " " + entries);
}

// The budget copies m_label, not the parameter, which has been moved from by then. This relies on
// m_label being declared before m_budget in the class.
Package::Package(zip *archive, std::string label, const XlsxReadLimits &limits)
    : m_zip(archive), m_label(std::move(label)), m_limits(limits), m_budget(m_label, limits.maxTableBytes) {}

// Closes the archive without writing anything back. Scanners from open() hold a pointer to this
// object and must not be read after it is gone.
Package::~Package() {
    zip_discard(m_zip);
}

std::unique_ptr<Package> Package::openFile(const std::string &path, const XlsxReadLimits &limits) {
    std::error_code error;
    // The path is UTF-8; u8path converts it to the platform's own form, which matters on Windows.
    // The checks below take an error_code so that a failed query does not escape as a
    // filesystem_error.
    const std::filesystem::path native = std::filesystem::u8path(path);
    if (!std::filesystem::exists(native, error))
        throw WorkbookError("Workbook '" + path + "' not found");
    if (std::filesystem::is_directory(native, error))
        throw WorkbookError("'" + path + "' is a directory, not an xlsx workbook");
    platform::InputFile file;
    std::string reason;
    switch (file.open(path, reason)) {
    case platform::InputFile::Outcome::Opened:
        break;
    case platform::InputFile::Outcome::Failed:
        throw WorkbookError("Cannot open workbook '" + path + "': " + reason);
    case platform::InputFile::Outcome::NotRegular:
        throw WorkbookError("'" + path + "' is " + reason + ", not an xlsx workbook file; nothing was read from it");
    }
    int code = 0;
    // Until this succeeds the descriptor belongs to `file`, so on failure the callback below can
    // still read through it for the encryption check.
    zip_t *zip = zip_fdopen(file.descriptor(), 0, &code);
    if (!zip) {
        // zip_fdopen gives a bare code, so an error object is built from it to share openErrorText
        // with openMemory.
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, code);
        std::string message = openErrorText(
            path, &zipError, [&](char *buffer, std::size_t capacity) { return file.read(buffer, capacity); });
        zip_error_fini(&zipError);
        throw WorkbookError(message);
    }
    // The archive closes the descriptor from now on.
    file.release();
    // The constructor is private, which rules out make_unique. The archive must be owned before
    // indexEntries runs, because that may throw and the destructor then closes it.
    std::unique_ptr<Package> package(new Package(zip, path, limits));
    package->indexEntries();
    return package;
}

std::unique_ptr<Package> Package::openMemory(const void *data, std::size_t size, const std::string &label,
                                             const XlsxReadLimits &limits) {
    zip_error_t zipError;
    zip_error_init(&zipError);
    // The 0 tells libzip not to free the buffer. It reads from it in place, so the caller must
    // keep the data alive and unchanged as long as the Package exists.
    zip_source_t *source = zip_source_buffer_create(data, size, 0, &zipError);
    zip_t *zip = source ? zip_open_from_source(source, ZIP_RDONLY, &zipError) : nullptr;
    if (!zip) {
        // zip_open_from_source takes over the source only when it succeeds; after a failure it
        // must be freed here.
        if (source)
            zip_source_free(source);
        // Lives outside the callback so that successive calls continue where the last one stopped;
        // at the end of the data the count is 0.
        std::size_t offset = 0;
        std::string message = openErrorText(label, &zipError, [&](char *buffer, std::size_t capacity) {
            std::size_t count = std::min(capacity, size - offset);
            if (count > 0)
                std::memcpy(buffer, static_cast<const char *>(data) + offset, count);
            offset += count;
            return count;
        });
        zip_error_fini(&zipError);
        throw WorkbookError(message);
    }
    zip_error_fini(&zipError);
    std::unique_ptr<Package> package(new Package(zip, label, limits));
    package->indexEntries();
    return package;
}

// Part names compare without regard to ASCII case; some tools write them with backslashes ("xl\\workbook.xml").
// Two entries that name one part would let readers differ on what the workbook holds, so they are refused.
void Package::indexEntries() {
    zip_int64_t count = zip_get_num_entries(m_zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(m_zip, static_cast<zip_uint64_t>(i), 0);
        if (!name)
            continue;
        std::string normalised = asciiLowerCase(name);
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
        // Counted before the name is stored, so an archive with a huge number of entries runs into
        // the budget while it is being indexed.
        m_budget.addText(normalised.size());
        // emplace leaves an existing entry alone, so on a clash `entry` holds the index of the
        // earlier one. "xl/Workbook.xml" and "XL\workbook.xml" both become "xl/workbook.xml" and
        // clash; the message then shows both spellings.
        auto [entry, added] = m_partIndexes.emplace(std::move(normalised), static_cast<std::uint64_t>(i));
        if (!added) {
            std::string first = zip_get_name(m_zip, entry->second, 0);
            throw WorkbookError("'" + m_label + "' is not a valid xlsx workbook: part '" + name + "' is in it twice" +
                                (first == name ? "" : " (also as '" + first + "')"));
        }
    }
}

// Tries the exact name first, then the normalised one. The normalising here must match that of
// indexEntries, or names stored under one form would not be found under the other.
std::optional<std::uint64_t> Package::locate(const std::string &partName) {
    zip_int64_t index = zip_name_locate(m_zip, partName.c_str(), 0);
    if (index >= 0)
        return static_cast<std::uint64_t>(index);
    std::string normalised = asciiLowerCase(partName);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    auto found = m_partIndexes.find(normalised);
    if (found == m_partIndexes.end())
        return std::nullopt;
    return found->second;
}

XmlScanner Package::open(const std::string &partName, std::function<std::string()> where) {
    std::optional<std::uint64_t> index = locate(partName);
    if (!index)
        throw WorkbookError("'" + m_label + "' is not a valid xlsx workbook: part '" + partName + "' is missing");
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Refuses by the declared size before inflating anything. With a limit of 1024 MiB and 600 MiB
    // already read, a part declaring 500 MiB exceeds the 424 left. Subtracting avoids the overflow
    // that adding a huge declared size could cause.
    if (zip_stat_index(m_zip, *index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
        stat.size > m_limits.maxInflatedBytes - m_inflated)
        throw tooLarge(partName);
    zip_file_t *opened = zip_fopen_index(m_zip, *index, 0);
    if (!opened)
        throw WorkbookError("Cannot read part '" + partName + "' of '" + m_label +
                            "': " + zip_error_strerror(zip_get_error(m_zip)));
    // Shared so that copies of the callback use one open handle; zip_fclose runs when the last
    // copy is gone.
    std::shared_ptr<zip_file_t> file(opened, zip_fclose);
    XmlScanner scanner(
        [this, file, partName](char *buffer, std::size_t capacity) -> std::size_t {
            zip_int64_t got = zip_fread(file.get(), buffer, capacity);
            if (got < 0)
                throw WorkbookError("Cannot read part '" + partName + "' of '" + m_label +
                                    "': " + zip_error_strerror(zip_file_get_error(file.get())));
            // Counts the bytes really inflated, since the declared size may be absent or wrong.
            // The total runs over all parts of the package, and a part opened twice counts twice.
            m_inflated += static_cast<std::uint64_t>(got);
            if (m_inflated > m_limits.maxInflatedBytes)
                throw tooLarge(partName);
            return static_cast<std::size_t>(got);
        },
        partName);
    scanner.setLocation(std::move(where));
    return scanner;
}

// "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels"; an empty source part
// stands for the package itself and gives "_rels/.rels". A part without such a file has an empty
// map, which is no error.
std::map<std::string, Relationship> Package::relationships(const std::string &sourcePart) {
    std::size_t slash = sourcePart.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : sourcePart.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? sourcePart : sourcePart.substr(slash + 1);
    std::string relsPart = folder + "_rels/" + file + ".rels";
    std::map<std::string, Relationship> result;
    if (!has(relsPart))
        return result;
    scan(relsPart, [&](XmlScanner &xml, Event event) {
        // External targets are addresses outside the package, which resolvePartName would turn
        // into meaningless part names.
        if (event != Event::StartElement || xml.name() != "Relationship" || xml.attribute("TargetMode") == "External")
            return;
        if (result.size() == maxRelationships)
            refuseLongList(m_label, relsPart, maxRelationships, "relationships");
        // A repeated id replaces the earlier entry, though the texts of both count against the
        // budget.
        Relationship &entry = result[std::string(xml.attribute("Id"))];
        entry = {std::string(xml.attribute("Type")), resolvePartName(sourcePart, std::string(xml.attribute("Target")))};
        m_budget.addText(xml.attribute("Id").size() + entry.type.size() + entry.target.size());
    });
    return result;
}

WorkbookError Package::tooLarge(const std::string &partName) const {
    return WorkbookError("'" + m_label + "' is not a readable xlsx workbook: part '" + partName +
                         "' inflates beyond the limit of " + std::to_string(m_limits.maxInflatedBytes) + " bytes");
}

} // namespace xlsx
