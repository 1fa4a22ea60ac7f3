// Handset list parsing with libxml2's lenient HTML parser.
#include "operations/handsets.h"

#include "operations/operationerror.h"
#include "service/encoding.h"
#include "text/markup.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr std::size_t kColumnCount = 8;
constexpr std::size_t kStatusColumn = 4;
constexpr std::array<const char *, kColumnCount> kElementNames = {"manufacturer", "model",    "os",         "osversion",
                                                                  "status",       "deviceid", "resolution", "location"};

struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// The HTML parser does not know CDATA sections and would read markup inside them as elements;
// their content is plain text, so it is handed over escaped.
std::string unwrapCdata(const std::string &body) {
    static const std::string open = "<![CDATA[";
    static const std::string close = "]]>";
    std::size_t start = body.find(open);
    if (start == std::string::npos)
        return body;
    std::string result;
    result.reserve(body.size());
    std::size_t done = 0;
    while (start != std::string::npos) {
        const std::size_t contentStart = start + open.size();
        const std::size_t end = body.find(close, contentStart);
        if (end == std::string::npos)
            break;
        result.append(body, done, start - done);
        result += text::escapeMarkup(body.substr(contentStart, end - contentStart));
        done = end + close.size();
        start = body.find(open, done);
    }
    result.append(body, done, std::string::npos);
    return result;
}

std::string textContent(const xmlNode *node) {
    xmlChar *content = xmlNodeGetContent(node);
    if (!content)
        return {};
    std::string text(reinterpret_cast<const char *>(content));
    xmlFree(content);
    return text;
}

bool isElement(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// The next node in document order within the subtree of `root`, or null at its end.
const xmlNode *nextInSubtree(const xmlNode *node, const xmlNode *root) {
    if (node->children && node->type == XML_ELEMENT_NODE)
        return node->children;
    while (node && node != root) {
        if (node->next)
            return node->next;
        node = node->parent;
    }
    return nullptr;
}

SheetTable::Row handsetRow(const xmlNode *handset) {
    std::array<const xmlNode *, kColumnCount> found{};
    std::size_t missing = kColumnCount;
    for (const xmlNode *node = nextInSubtree(handset, handset); node && missing > 0;
         node = nextInSubtree(node, handset)) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        for (std::size_t i = 0; i < kColumnCount; ++i) {
            if (!found[i] && isElement(node, kElementNames[i])) {
                found[i] = node;
                --missing;
            }
        }
    }
    SheetTable::Row row;
    row.reserve(kColumnCount);
    for (const xmlNode *node : found)
        row.push_back(CellValue::fromText(node ? textContent(node) : std::string()));
    return row;
}

} // namespace

const std::vector<std::string> &handsetColumns() {
    static const std::vector<std::string> columns = {"Manufacturer", "Model",    "OS",         "OS Version",
                                                     "Status",       "DeviceID", "Resolution", "Location"};
    return columns;
}

std::string handsetListTarget(const std::string &devicesBaseUri, const std::string &token) {
    return devicesBaseUri + "services/handsets?operation=list&securityToken=" + percentEncode(token);
}

std::vector<SheetTable::Row> readHandsets(const std::string &body) {
    xmlInitParser();
    const std::string markup = unwrapCdata(body);
    if (markup.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw OperationError("The handset list is too large to parse");
    const std::unique_ptr<xmlDoc, DocFree> doc(
        htmlReadMemory(markup.data(), static_cast<int>(markup.size()), nullptr, "UTF-8",
                       HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
    if (!doc)
        throw OperationError("The handset list could not be parsed (the response body holds no markup)");

    std::vector<SheetTable::Row> rows;
    const xmlNode *root = reinterpret_cast<const xmlNode *>(doc.get());
    for (const xmlNode *node = root->children; node; node = nextInSubtree(node, root)) {
        if (isElement(node, "handset"))
            rows.push_back(handsetRow(node));
    }
    return rows;
}

void sortByStatus(std::vector<SheetTable::Row> &rows) {
    // Byte order of UTF-8 is code point order; std::string compares bytes as unsigned.
    std::stable_sort(rows.begin(), rows.end(), [](const SheetTable::Row &a, const SheetTable::Row &b) {
        return a[kStatusColumn].text() < b[kStatusColumn].text();
    });
}

SheetTable devicesTable(std::vector<SheetTable::Row> rows) {
    sortByStatus(rows);
    return SheetTable(handsetColumns(), std::move(rows), "Devices List");
}
