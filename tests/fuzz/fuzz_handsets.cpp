// Fuzzes the handset list readers and the devices table: where the XML reader takes a body, the lenient HTML parser
// (with its CDATA unwrapping) must read the very same rows from it, or the same error at a small node limit.
#include "operations/handsets.h"
#include "operations/operationerror.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Small limits, so that the node counts and the text of both readers meet them.
constexpr std::size_t kSmallNodeLimit = 64;
constexpr std::size_t kSmallTextLimit = 256;

std::string texts(const std::vector<SheetTable::Row> &rows) {
    std::string result;
    for (const SheetTable::Row &row : rows) {
        for (const CellValue &cell : row)
            result.append("[").append(cell.text()).append("]");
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

// A list built from the bytes, well-formed but for the odd HTML name or entity, so that most inputs reach the XML
// reader rather than only the few that mutations leave well-formed.
std::string listFrom(const std::uint8_t *data, std::size_t size) {
    static const char *const names[] = {"handset",      "HandSet",   "status",   "STATUS",     "os",       "model",
                                        "manufacturer", "osversion", "deviceid", "resolution", "Location", "group",
                                        "x-y",          "a.b",       "_u",       "p",          "script",   "b",
                                        "br",           "title",     "h:status"};
    static const char *const texts[] = {"a",     "Busy", " ",        "\n", "&amp;", "&lt;",   "&#65;",       "&#x201C;",
                                        "&#13;", "\r\n", "\xC3\xA9", "]]", "\t",    "&nbsp;", "\xE4\xB8\xAD"};
    static const char *const others[] = {"<![CDATA[x<y>&z]]>", "<!-- c -->", "<!--<![CDATA[-->", "<?pi a?>",
                                         "<?pi a>b?>",         "<!---->",    "<![CDATA[]]>",     "<![CDATA[a]]b]]>"};
    static const char *const attributes[] = {"", " a=\"1\"", " b='x>y'", " xmlns=\"urn:x\"", " c=\"&amp;\"", " d=1"};
    std::string list = "<handsets>";
    std::vector<const char *> open;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned choice = data[i] >> 5;
        const unsigned pick = data[i] & 31;
        if (choice <= 1) {
            const char *name = names[pick % std::size(names)];
            list += std::string("<") + name + attributes[(pick / 3) % std::size(attributes)] + ">";
            open.push_back(name);
        } else if (choice == 2 && !open.empty()) {
            list += std::string("</") + open.back() + ">";
            open.pop_back();
        } else if (choice <= 4) {
            list += texts[pick % std::size(texts)];
        } else if (choice == 5) {
            list += others[pick % std::size(others)];
        } else if (choice == 6) {
            list += std::string("<") + names[pick % std::size(names)] + "/>";
        }
    }
    for (; !open.empty(); open.pop_back())
        list += std::string("</") + open.back() + ">";
    return list + "</handsets>";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    compareReaders(body, kMaxHandsetTreeNodes, kMaxHandsetTextBytes);
    compareReaders(body, kSmallNodeLimit, kSmallTextLimit);
    const std::string list = listFrom(data, size);
    compareReaders(list, kMaxHandsetTreeNodes, kMaxHandsetTextBytes);
    compareReaders(list, kSmallNodeLimit, kSmallTextLimit);
    try {
        const SheetTable table = devicesTable(readHandsets(body));
        for (const SheetTable::Row &row : table.rows())
            for (const CellValue &cell : row)
                (void)cell.cellText();
    } catch (const OperationError &) {
    }
    return 0;
}
