// Reading one named sheet of an xlsx workbook: the package's parts found through their relationships.
#include "workbook/xlsxreader.h"

#include "workbook/sharedstrings.h"
#include "workbook/sheetreader.h"
#include "workbook/xlsxpackage.h"
#include "workbook/xlsxstyles.h"

#include <map>
#include <memory>
#include <vector>

namespace {

using namespace xlsx;

// Checked before each sheet is added, so a workbook with exactly this many sheets is still read.
constexpr std::size_t maxSheets = 10000;

using Event = XmlScanner::Event;

// Relationship types are compared by their ending because the transitional and strict forms of the
// format use different prefixes. The size check comes first, as the subtraction would wrap around
// for a text shorter than the suffix.
bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The id is a key into the workbook part's relationships; readPackage turns it into a part name.
struct SheetEntry {
    std::string name;
    std::string relationshipId;
};

// The workbook part and the sheets it lists, in their order.
std::vector<SheetEntry> listSheets(Package &package, std::string &workbookPart, bool &date1904) {
    // The empty source part asks for the package's own relationships. If several match, the last
    // in id order wins. workbookPart must come in empty, since that is how a missing relationship
    // is noticed below.
    for (const auto &entry : package.relationships("")) {
        if (endsWith(entry.second.type, "/officeDocument"))
            workbookPart = entry.second.target;
    }
    // The customary name serves packages that do not declare their workbook part.
    if (workbookPart.empty())
        workbookPart = "xl/workbook.xml";
    if (!package.has(workbookPart))
        throw WorkbookError("'" + package.label() + "' is not an xlsx workbook: it holds no workbook part");

    std::vector<SheetEntry> sheets;
    package.scan(workbookPart, [&](XmlScanner &xml, Event event) {
        if (event != Event::StartElement)
            return;
        if (xml.name() == "sheet") {
            if (sheets.size() == maxSheets)
                refuseLongList(package.label(), workbookPart, maxSheets, "sheets");
            sheets.push_back({std::string(xml.attribute("name")), std::string(xml.attribute("id"))});
            package.budget().addText(sheets.back().name.size() + sheets.back().relationshipId.size());
        } else if (xml.name() == "workbookPr")
            date1904 = xml.attribute("date1904") == "1" || xml.attribute("date1904") == "true";
    });
    return sheets;
}

// Everything the cells depend on is gathered first: the sheet's part, the date system, the date
// styles and the shared strings. readSheetPart needs them all to interpret a cell, so it comes
// last.
SheetTable readPackage(Package &package, const std::string &sheetName) {
    std::string workbookPart;
    bool date1904 = false;
    const std::vector<SheetEntry> sheets = listSheets(package, workbookPart, date1904);
    // Points into `sheets`, which is const and so cannot reallocate beneath it.
    const SheetEntry *sheet = nullptr;
    for (const SheetEntry &entry : sheets) {
        // The comparison is exact, case included; of two sheets with the same name the first is
        // taken.
        if (entry.name == sheetName) {
            sheet = &entry;
            break;
        }
    }
    if (!sheet) {
        std::string existing;
        for (const SheetEntry &entry : sheets)
            existing += (existing.empty() ? "'" : ", '") + entry.name + "'";
        throw WorkbookError("Sheet '" + sheetName + "' not found in '" + package.label() +
                            "'; its sheets are: " + (existing.empty() ? "none" : existing));
    }

    std::map<std::string, Relationship> relationships = package.relationships(workbookPart);
    auto sheetRelationship = relationships.find(sheet->relationshipId);
    if (sheetRelationship == relationships.end())
        throw WorkbookError("'" + package.label() + "' is not a valid xlsx workbook: sheet '" + sheetName +
                            "' refers to no part");
    // Both parts are optional and are found by relationship type, not by a fixed name. One that is
    // not declared, or declared but not in the package, leaves its table empty.
    std::string stylesPart;
    std::string sharedStringsPart;
    for (const auto &entry : relationships) {
        if (endsWith(entry.second.type, "/styles"))
            stylesPart = entry.second.target;
        else if (endsWith(entry.second.type, "/sharedStrings"))
            sharedStringsPart = entry.second.target;
    }

    // Indexed by the position of a cell format in the styles part; true marks a date or time
    // format.
    std::vector<bool> dateStyles;
    if (!stylesPart.empty() && package.has(stylesPart))
        dateStyles = readDateStyles(package, stylesPart);
    SharedStrings sharedStrings;
    if (!sharedStringsPart.empty() && package.has(sharedStringsPart))
        sharedStrings = readSharedStrings(package, sharedStringsPart, package.budget());
    return readSheetPart(package, sheetRelationship->second.target, sheetName, sharedStrings, dateStyles, date1904);
}

} // namespace

SheetTable readSheet(const std::string &path, const std::string &sheetName, const XlsxReadLimits &limits) {
    std::unique_ptr<Package> package = Package::openFile(path, limits);
    return readPackage(*package, sheetName);
}

// Reads only the package's relationships and the workbook part. The part name and date system that
// listSheets also reports are not needed here.
std::vector<std::string> readSheetNames(const std::string &path, const XlsxReadLimits &limits) {
    std::unique_ptr<Package> package = Package::openFile(path, limits);
    std::string workbookPart;
    bool date1904 = false;
    std::vector<std::string> names;
    // The returned list lives until the loop ends, so its names can be moved out.
    for (SheetEntry &entry : listSheets(*package, workbookPart, date1904))
        names.push_back(std::move(entry.name));
    return names;
}

// The Package that reads from `data` is destroyed before this returns, so the buffer has to last
// only for the call.
SheetTable readSheetFromMemory(const void *data, std::size_t size, const std::string &sheetName,
                               const std::string &label, const XlsxReadLimits &limits) {
    std::unique_ptr<Package> package = Package::openMemory(data, size, label, limits);
    return readPackage(*package, sheetName);
}
