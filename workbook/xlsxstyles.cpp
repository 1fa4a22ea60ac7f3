// The cell formats of a workbook's styles part, as far as they tell dates from numbers.
#include "workbook/xlsxstyles.h"

#include "workbook/xlsxnumbers.h"

#include <map>
#include <string_view>

namespace {

// Both caps bound what readDateStyles builds in memory; they are checked before an entry is added.
constexpr std::size_t maxCellFormats = 64000;
constexpr std::size_t maxNumberFormats = 64000;

using Event = XmlScanner::Event;

// Built-in 46 is "[h]:mm:ss", a duration.
bool isBuiltInDateFormat(long id) {
    // Asked only about ids that the styles part does not define itself. Leaving out 46 between 45
    // and 47 treats durations as isDateNotElapsed does for custom codes.
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58);
}

} // namespace

// Looks for a bracket group made of one repeated letter h, m or s, in either case. "[h]:mm" and
// "[MM]:ss" qualify; "[Red]0" does not, as "red" starts with another letter, and the search goes
// on after its bracket.
bool isElapsedTimeFormatCode(const std::string &code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '"') {
            std::size_t close = code.find('"', i + 1);
            // An unclosed quote makes the rest literal text, so nothing after it can count.
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (code[i] == '\\') {
            // Skips the escaped character, so that an escaped "[" or quote does not open a group.
            ++i;
        } else if (code[i] == '[') {
            std::size_t close = code.find(']', i + 1);
            if (close == std::string::npos)
                return false;
            std::string inside = xlsx::asciiLowerCase(code.substr(i + 1, close - i - 1));
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'm' || inside[0] == 's') &&
                inside.find_first_not_of(inside[0]) == std::string::npos)
                return true;
            i = close;
        }
    }
    return false;
}

// Returns true at the first date or time letter that is not skipped. "yyyy-mm-dd" succeeds at
// once, while in `[Red]0.0"days"` the d's sit inside brackets and quotes and the result is false.
bool isDateFormatCode(const std::string &code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') {
            std::size_t close = code.find('"', i + 1);
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (c == '[') {
            std::size_t close = code.find(']', i + 1);
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i; // the next character is shown literally, or is padding or fill
        } else if (std::string_view("dDmMyYhHsS").find(c) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

namespace xlsx {

namespace {

// Both tests are needed: "[h]:mm:ss" passes the first through its mm, and only the second shows
// that it is a duration.
bool isDateNotElapsed(const std::string &code) {
    return isDateFormatCode(code) && !isElapsedTimeFormatCode(code);
}

} // namespace

// Some office suites wrap cell formats in markup-compatibility blocks (mc:AlternateContent), each offering
// alternatives (mc:Choice) and one for readers that know no extension (mc:Fallback). Each block is one cell format
// all the same: its Fallback's, or else its first Choice's.
std::vector<bool> readDateStyles(Package &package, const std::string &stylesPart) {
    // Holds whether each custom format is a date. Ids are matched to it only after the scan, so
    // the order of the lists in the part does not matter.
    std::map<long, bool> customFormats;
    std::vector<long> cellFormatIds;
    // Depth of the open cellXfs element, 0 outside it. It keeps out xf elements found elsewhere,
    // such as those of cellStyleXfs, which would shift the positions that cells refer to.
    std::size_t cellXfsDepth = 0;
    auto addCellFormat = [&](long id) {
        if (cellFormatIds.size() == maxCellFormats)
            refuseLongList(package.label(), stylesPart, maxCellFormats, "cell formats");
        cellFormatIds.push_back(id);
    };
    // The block being read, if any: where it stands and what its alternatives offered.
    std::size_t alternativesDepth = 0;
    long fallback = 0;
    long firstChoice = 0;
    bool haveFallback = false;
    bool haveChoice = false;
    bool inFallback = false;
    bool inChoice = false;
    package.scan(stylesPart, [&](XmlScanner &xml, Event event) {
        if (event == Event::StartElement) {
            std::string_view name = xml.name();
            if (name == "numFmt") {
                long id;
                // numFmt elements are handled before the depth checks, as they stand outside
                // cellXfs.
                if (customFormats.size() == maxNumberFormats)
                    refuseLongList(package.label(), stylesPart, maxNumberFormats, "number formats");
                if (parseInteger(xml.attribute("numFmtId"), id))
                    customFormats[id] = isDateNotElapsed(std::string(xml.attribute("formatCode")));
            } else if (cellXfsDepth == 0) {
                if (name == "cellXfs")
                    cellXfsDepth = xml.depth();
            } else if (name == "xf" && xml.depth() == cellXfsDepth + 1) {
                // Without a numFmtId the id stays 0, the general format. The entry is added all
                // the same, because cells refer to formats by position.
                long id = 0;
                parseInteger(xml.attribute("numFmtId"), id);
                addCellFormat(id);
            } else if (name == "AlternateContent" && xml.depth() == cellXfsDepth + 1) {
                // With cellXfs at depth 2, a block stands at 3, its Choice and Fallback at 4 and
                // their xf elements at 5.
                alternativesDepth = xml.depth();
                haveFallback = haveChoice = false;
            } else if (alternativesDepth != 0 && xml.depth() == alternativesDepth + 1) {
                // The flags are set only while no earlier alternative of that kind has given an
                // xf, so a Choice without one leaves the next Choice its turn.
                inFallback = name == "Fallback" && !haveFallback;
                inChoice = name == "Choice" && !haveChoice;
            } else if (name == "xf" && alternativesDepth != 0 && xml.depth() == alternativesDepth + 2) {
                long id = 0;
                parseInteger(xml.attribute("numFmtId"), id);
                if (inFallback) {
                    fallback = id;
                    haveFallback = true;
                } else if (inChoice) {
                    firstChoice = id;
                    haveChoice = true;
                }
                // Only the first xf of an alternative counts; clearing the flags makes any further
                // ones pass unused.
                inFallback = inChoice = false;
            }
        } else if (event == Event::EndElement) {
            // At an end event the depth is already that of the parent: closing a block at depth 3
            // reports 2, and closing its Choice at depth 4 reports 3, the case below.
            if (alternativesDepth != 0 && xml.depth() + 1 == alternativesDepth) {
                alternativesDepth = 0;
                // Decided only when the block closes, because the Fallback may come after the
                // Choices and still takes precedence. A block that offered no xf adds nothing.
                if (haveFallback || haveChoice)
                    addCellFormat(haveFallback ? fallback : firstChoice);
            } else if (alternativesDepth != 0 && xml.depth() == alternativesDepth) {
                inFallback = inChoice = false;
            } else if (cellXfsDepth != 0 && xml.depth() + 1 == cellXfsDepth) {
                cellXfsDepth = 0;
            }
        }
    });
    std::vector<bool> dateStyles(cellFormatIds.size());
    for (std::size_t i = 0; i < cellFormatIds.size(); ++i) {
        // A format defined in the part overrides the built-in meaning of its id. With 164 defined
        // as "yyyy", the ids 0, 14 and 164 give false, true and true.
        auto custom = customFormats.find(cellFormatIds[i]);
        dateStyles[i] = custom != customFormats.end() ? custom->second : isBuiltInDateFormat(cellFormatIds[i]);
    }
    return dateStyles;
}

} // namespace xlsx
