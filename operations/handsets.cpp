// Handset list parsing with libxml2's lenient HTML parser.
#include "operations/handsets.h"

#include "operations/operationerror.h"
#include "service/encoding.h"
#include "text/markup.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

namespace {

constexpr std::size_t kColumnCount = 8;
constexpr std::size_t kStatusColumn = 4;
constexpr std::array<const char *, kColumnCount> kElementNames = {"manufacturer", "model",    "os",         "osversion",
                                                                  "status",       "deviceid", "resolution", "location"};

struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

struct ParserFree {
    void operator()(htmlParserCtxt *context) const { htmlFreeParserCtxt(context); }
};

// The HTML parser does not know CDATA sections and would read markup inside them as elements;
// their content is plain text, so it is handed over escaped. Nothing when the body holds none.
std::optional<std::string> unwrapCdata(const std::string &body) {
    static const std::string open = "<![CDATA[";
    static const std::string close = "]]>";
    std::size_t start = body.find(open);
    if (start == std::string::npos)
        return std::nullopt;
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

// The next node in document order after the subtree of `node`, within the subtree of `root`; null at its end.
const xmlNode *nextAfterSubtree(const xmlNode *node, const xmlNode *root) {
    while (node && node != root) {
        if (node->next)
            return node->next;
        node = node->parent;
    }
    return nullptr;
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

// Appends the row of the handset and those of the handsets inside it, in document order.
void takeHandsets(const xmlNode *handset, std::vector<SheetTable::Row> &rows) {
    rows.push_back(handsetRow(handset));
    for (const xmlNode *node = nextInSubtree(handset, handset); node; node = nextInSubtree(node, handset)) {
        if (isElement(node, "handset"))
            rows.push_back(handsetRow(node));
    }
}

bool insideHandset(const xmlNode *node) {
    for (; node; node = node->parent) {
        if (isElement(node, "handset"))
            return true;
    }
    return false;
}

// Marks a handset whose rows have been taken and whose content has left the tree.
char g_taken;

// The tree's nodes other than text (elements, comments, processing instructions) are counted: text nodes lie
// between them, so a limit on these bounds the whole tree.
struct HandsetReader {
    std::vector<SheetTable::Row> rows;
    std::size_t maxTreeNodes = kMaxHandsetTreeNodes;
    std::size_t treeNodes = 0;
    bool tooLarge = false;
};

HandsetReader *readerOf(void *context) {
    return static_cast<HandsetReader *>(static_cast<htmlParserCtxt *>(context)->_private);
}

// Counts a node about to enter the tree; stops the parser once the tree would hold too many.
bool admitNode(void *context) {
    HandsetReader *reader = readerOf(context);
    if (!reader || ++reader->treeNodes <= reader->maxTreeNodes)
        return true;
    reader->tooLarge = true;
    xmlStopParser(static_cast<htmlParserCtxt *>(context));
    return false;
}

void startElement(void *context, const xmlChar *name, const xmlChar **attributes) {
    if (admitNode(context))
        xmlSAX2StartElement(context, name, attributes);
}

void comment(void *context, const xmlChar *value) {
    if (admitNode(context))
        xmlSAX2Comment(context, value);
}

void processingInstruction(void *context, const xmlChar *target, const xmlChar *data) {
    if (admitNode(context))
        xmlSAX2ProcessingInstruction(context, target, data);
}

std::size_t countedNodes(const xmlNode *root) {
    std::size_t count = 0;
    for (const xmlNode *node = nextInSubtree(root, root); node; node = nextInSubtree(node, root))
        count += node->type != XML_TEXT_NODE;
    return count;
}

// The parser builds its tree as usual, so that the text is read exactly as from a whole tree; but each outermost
// handset becomes its rows as soon as it is complete and its content leaves the tree, which so holds only the
// handset being read (and an empty element for each one before), not the whole list. The element itself stays, so
// that the parser sees the tree it expects.
void endElement(void *context, const xmlChar *name) {
    auto *parser = static_cast<htmlParserCtxt *>(context);
    xmlNode *closing = parser->node;
    xmlSAX2EndElement(context, name);
    HandsetReader *reader = readerOf(context);
    if (!reader || !closing || parser->node == closing || !isElement(closing, "handset") ||
        insideHandset(closing->parent))
        return;
    takeHandsets(closing, reader->rows);
    reader->treeNodes -= std::min(reader->treeNodes, countedNodes(closing));
    xmlFreeNodeList(closing->children);
    closing->children = nullptr;
    closing->last = nullptr;
    closing->_private = &g_taken;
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

std::vector<SheetTable::Row> readHandsets(const std::string &body, std::size_t maxTreeNodes) {
    xmlInitParser();
    const std::optional<std::string> unwrapped = unwrapCdata(body);
    const std::string &markup = unwrapped ? *unwrapped : body;
    if (markup.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw OperationError("The handset list is too large to parse");
    const std::unique_ptr<htmlParserCtxt, ParserFree> parser(htmlNewParserCtxt());
    if (!parser || !parser->sax)
        throw std::bad_alloc();
    HandsetReader reader;
    reader.maxTreeNodes = maxTreeNodes;
    std::vector<SheetTable::Row> &rows = reader.rows;
    parser->sax->startElement = &startElement;
    parser->sax->endElement = &endElement;
    parser->sax->comment = &comment;
    parser->sax->processingInstruction = &processingInstruction;
    parser->_private = &reader;
    const std::unique_ptr<xmlDoc, DocFree> doc(
        htmlCtxtReadMemory(parser.get(), markup.data(), static_cast<int>(markup.size()), nullptr, "UTF-8",
                           HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
    if (!doc || markup.empty())
        throw OperationError("The handset list could not be parsed (the response body holds no markup)");
    if (reader.tooLarge)
        throw OperationError("The handset list is too large to read (more than " + std::to_string(maxTreeNodes) +
                             " elements at once)");

    // Handsets the parser left open when it stopped early are still whole in the tree.
    const xmlNode *root = reinterpret_cast<const xmlNode *>(doc.get());
    for (const xmlNode *node = root->children; node;) {
        if (isElement(node, "handset")) {
            if (node->_private != &g_taken)
                takeHandsets(node, rows);
            node = nextAfterSubtree(node, root);
        } else {
            node = nextInSubtree(node, root);
        }
    }
    return std::move(reader.rows);
}

void sortByStatus(std::vector<SheetTable::Row> &rows) {
    // The positions are sorted, and each row then moved once to its place. Byte order of UTF-8 is code point
    // order; std::string compares bytes as unsigned.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
        return rows[a][kStatusColumn].text() < rows[b][kStatusColumn].text();
    });
    std::vector<SheetTable::Row> sorted;
    sorted.reserve(rows.size());
    for (const std::size_t position : order)
        sorted.push_back(std::move(rows[position]));
    rows.swap(sorted);
}

SheetTable devicesTable(std::vector<SheetTable::Row> rows) {
    sortByStatus(rows);
    return SheetTable(handsetColumns(), std::move(rows), "Devices List");
}
