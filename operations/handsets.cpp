// Handset list parsing: libxml2's XML parser for a well-formed list, its lenient HTML parser for anything else.
#include "operations/handsets.h"

#include "operations/operationerror.h"
#include "service/encoding.h"
#include "text/markup.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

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

std::size_t textBytes(const SheetTable::Row &row) {
    std::size_t bytes = 0;
    for (const CellValue &cell : row)
        bytes += cell.text().size();
    return bytes;
}

// Appends the row of the handset and those of the handsets inside it, in document order, while their text stays
// within the limit; false once it would not.
bool takeHandsets(const xmlNode *handset, std::vector<SheetTable::Row> &rows, std::size_t &text,
                  std::size_t maxTextBytes) {
    for (const xmlNode *node = handset; node; node = nextInSubtree(node, handset)) {
        if (node != handset && !isElement(node, "handset"))
            continue;
        SheetTable::Row row = handsetRow(node);
        text += textBytes(row);
        if (text > maxTextBytes)
            return false;
        rows.push_back(std::move(row));
    }
    return true;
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
    std::size_t maxTextBytes = kMaxHandsetTextBytes;
    std::size_t textBytes = 0;
    bool tooMuchText = false;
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
    if (!takeHandsets(closing, reader->rows, reader->textBytes, reader->maxTextBytes)) {
        reader->tooMuchText = true;
        xmlStopParser(parser);
        return;
    }
    reader->treeNodes -= std::min(reader->treeNodes, countedNodes(closing));
    xmlFreeNodeList(closing->children);
    closing->children = nullptr;
    closing->last = nullptr;
    closing->_private = &g_taken;
}

// The XML parser reads a well-formed list several times faster than the HTML parser, which builds a tree and
// reports each element it does not know. It takes a list only where the HTML parser would read the very same rows
// from it, and gives up at the first sign of anything else: a markup error, a document type, a carriage return (the
// XML parser turns line ends into line feeds, the HTML parser keeps them), a name the HTML parser would read
// otherwise (an HTML element, a prefix, characters beyond ASCII, a first character other than a letter, more than it
// reads), a processing instruction holding ">" (where the HTML parser ends it), a CDATA opening inside a comment or
// processing instruction (CDATA is unwrapped for the HTML parser wherever it stands). Near a limit (the tree's nodes
// at once, the nesting, the rows' text) it gives up too, and the HTML parser's reader, whose counts are exact, decides.

// htmlParseHTMLName reads at most 100 characters of a name.
constexpr std::size_t kLongestPlainName = 99;
// Nodes the HTML parser's tree holds beyond the XML parser's: the implied html and body, the XML declaration; and
// the levels it nests beyond it (html and body).
constexpr std::size_t kNodesOnlyHtmlCounts = 8;
constexpr std::size_t kLevelsOnlyHtmlCounts = 8;

constexpr int kUnsafeName = -2;
constexpr int kOtherName = -1;
constexpr int kHandsetName = static_cast<int>(kColumnCount); // 0 .. kColumnCount - 1: a column's element

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A name that both parsers read alike: ASCII letters, digits, '_', '-' and '.', beginning with a letter (the HTML
// parser reads "<" followed by anything else as text).
bool isPlainName(std::string_view name) {
    if (name.empty() || name.size() > kLongestPlainName || !isAsciiLetter(name[0]))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    });
}

std::string_view view(const xmlChar *text) {
    return text ? std::string_view(reinterpret_cast<const char *>(text)) : std::string_view();
}

struct WellFormedReader {
    struct OpenHandset {
        std::size_t row = 0;
        std::size_t depth = 0;
        // Nodes counted up to and including the handset itself: what the count falls back to once it is read.
        std::size_t nodesBefore = 0;
        unsigned found = 0;
        std::array<std::string, kColumnCount> texts;
    };
    // A column's first element inside an open handset, whose text is being gathered until it closes.
    struct Capture {
        std::size_t handset;
        std::size_t column;
        std::size_t depth;
    };

    std::vector<SheetTable::Row> rows;
    std::vector<OpenHandset> handsets; // outermost first
    std::vector<Capture> captures;     // by depth
    std::unordered_map<const xmlChar *, int> nameKinds;
    std::size_t depth = 0;
    std::size_t treeNodes = 0;
    std::size_t maxTreeNodes = kMaxHandsetTreeNodes;
    std::size_t textBytes = 0;
    std::size_t maxTextBytes = kMaxHandsetTextBytes;
    bool gaveUp = false;
    xmlParserCtxt *parser = nullptr;
};

WellFormedReader &wellFormedReaderOf(void *context) {
    return *static_cast<WellFormedReader *>(static_cast<xmlParserCtxt *>(context)->_private);
}

void giveUp(WellFormedReader &reader) {
    reader.gaveUp = true;
    xmlStopParser(reader.parser);
}

void giveUpOn(void *context) {
    giveUp(wellFormedReaderOf(context));
}

void giveUpOnReport(void *context, xmlError *) {
    giveUpOn(context);
}

bool admitWellFormedNode(WellFormedReader &reader) {
    if (++reader.treeNodes + kNodesOnlyHtmlCounts <= reader.maxTreeNodes)
        return true;
    giveUp(reader);
    return false;
}

// What an element name is to the rows, the way the HTML parser reads it (lower case); kUnsafeName for names it reads
// otherwise. The parser keeps each name once in its dictionary, so the answer is kept by address.
int nameKind(WellFormedReader &reader, const xmlChar *name) {
    const auto known = reader.nameKinds.find(name);
    if (known != reader.nameKinds.end())
        return known->second;
    int kind = kUnsafeName;
    if (isPlainName(view(name))) {
        std::string lower(view(name));
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (htmlTagLookup(reinterpret_cast<const xmlChar *>(lower.c_str())))
            kind = kUnsafeName;
        else if (lower == "handset")
            kind = kHandsetName;
        else {
            kind = kOtherName;
            for (std::size_t i = 0; i < kColumnCount; ++i) {
                if (lower == kElementNames[i])
                    kind = static_cast<int>(i);
            }
        }
    }
    // The dictionary bounds the names of one document; this only keeps a hostile one from growing the map.
    if (reader.nameKinds.size() >= 4096)
        reader.nameKinds.clear();
    reader.nameKinds.emplace(name, kind);
    return kind;
}

bool isPlainAttributeName(const xmlChar *prefix, const xmlChar *localName) {
    const std::string_view local = view(localName);
    if (!prefix)
        return isPlainName(local);
    const std::string_view before = view(prefix);
    return isPlainName(before) && isPlainName(local) && before.size() + 1 + local.size() <= kLongestPlainName;
}

void startWellFormedElement(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *,
                            int namespaceCount, const xmlChar **namespaces, int attributeCount, int,
                            const xmlChar **attributes) {
    WellFormedReader &reader = wellFormedReaderOf(context);
    const int kind = prefix ? kUnsafeName : nameKind(reader, localName);
    if (kind == kUnsafeName)
        return giveUp(reader);
    for (int i = 0; i < namespaceCount; ++i) {
        // xmlns or xmlns:prefix
        const xmlChar *declared = namespaces[2 * i];
        if (declared && !isPlainAttributeName(reinterpret_cast<const xmlChar *>("xmlns"), declared))
            return giveUp(reader);
    }
    for (int i = 0; i < attributeCount; ++i) {
        if (!isPlainAttributeName(attributes[5 * i + 1], attributes[5 * i]))
            return giveUp(reader);
    }
    if (!admitWellFormedNode(reader))
        return;
    // Where the HTML parser halts for the depth, it gives the error.
    if (++reader.depth + kLevelsOnlyHtmlCounts > static_cast<std::size_t>(xmlParserMaxDepth))
        return giveUp(reader);
    if (kind == kHandsetName) {
        WellFormedReader::OpenHandset handset;
        handset.row = reader.rows.size();
        handset.depth = reader.depth;
        handset.nodesBefore = reader.treeNodes;
        reader.handsets.push_back(std::move(handset));
        reader.rows.emplace_back();
    } else if (kind >= 0) {
        const auto column = static_cast<std::size_t>(kind);
        const unsigned bit = 1u << column;
        for (std::size_t i = 0; i < reader.handsets.size(); ++i) {
            WellFormedReader::OpenHandset &handset = reader.handsets[i];
            if (!(handset.found & bit)) {
                handset.found |= bit;
                reader.captures.push_back({i, column, reader.depth});
            }
        }
    }
}

void endWellFormedElement(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    WellFormedReader &reader = wellFormedReaderOf(context);
    while (!reader.captures.empty() && reader.captures.back().depth == reader.depth)
        reader.captures.pop_back();
    if (!reader.handsets.empty() && reader.handsets.back().depth == reader.depth) {
        WellFormedReader::OpenHandset &handset = reader.handsets.back();
        SheetTable::Row &row = reader.rows[handset.row];
        row.reserve(kColumnCount);
        for (std::string &text : handset.texts)
            row.push_back(CellValue::fromText(std::move(text)));
        const std::size_t nodesBefore = handset.nodesBefore;
        reader.handsets.pop_back();
        // Like the HTML parser's tree, the count holds the content of the outermost handset only while it is open.
        if (reader.handsets.empty())
            reader.treeNodes = nodesBefore;
    }
    --reader.depth;
}

void wellFormedText(void *context, const xmlChar *text, int length) {
    WellFormedReader &reader = wellFormedReaderOf(context);
    // Each capture holds its own copy; past the limit, the HTML parser's reader gives the error.
    reader.textBytes += static_cast<std::size_t>(length) * reader.captures.size();
    if (reader.textBytes > reader.maxTextBytes)
        return giveUp(reader);
    for (const WellFormedReader::Capture &capture : reader.captures)
        reader.handsets[capture.handset].texts[capture.column].append(reinterpret_cast<const char *>(text),
                                                                      static_cast<std::size_t>(length));
}

bool holdsCdataOpening(const xmlChar *text) {
    return view(text).find("<![CDATA[") != std::string_view::npos;
}

void wellFormedComment(void *context, const xmlChar *value) {
    WellFormedReader &reader = wellFormedReaderOf(context);
    if (holdsCdataOpening(value))
        return giveUp(reader);
    admitWellFormedNode(reader);
}

void wellFormedProcessingInstruction(void *context, const xmlChar *target, const xmlChar *data) {
    WellFormedReader &reader = wellFormedReaderOf(context);
    if (!isPlainName(view(target)) || view(data).find('>') != std::string_view::npos || holdsCdataOpening(data))
        return giveUp(reader);
    admitWellFormedNode(reader);
}

void giveUpOnSubset(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    giveUpOn(context);
}

void giveUpOnReference(void *context, const xmlChar *) {
    giveUpOn(context);
}

struct XmlParserFree {
    void operator()(xmlParserCtxt *context) const { xmlFreeParserCtxt(context); }
};

OperationError tooMuchText(std::size_t maxTextBytes) {
    return OperationError("The handset list is too large to read (more than " + std::to_string(maxTextBytes) +
                          " bytes of text in its handsets)");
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

std::optional<std::vector<SheetTable::Row>> readWellFormedHandsets(const std::string &body, std::size_t maxTreeNodes,
                                                                   std::size_t maxTextBytes) {
    xmlInitParser();
    if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) || body.find('\r') != std::string::npos)
        return std::nullopt;
    const std::unique_ptr<xmlParserCtxt, XmlParserFree> parser(xmlNewParserCtxt());
    if (!parser || !parser->sax)
        throw std::bad_alloc();
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = &startWellFormedElement;
    handler.endElementNs = &endWellFormedElement;
    handler.characters = &wellFormedText;
    handler.ignorableWhitespace = &wellFormedText;
    handler.cdataBlock = &wellFormedText;
    handler.comment = &wellFormedComment;
    handler.processingInstruction = &wellFormedProcessingInstruction;
    handler.internalSubset = &giveUpOnSubset;
    handler.externalSubset = &giveUpOnSubset;
    handler.reference = &giveUpOnReference;
    handler.serror = &giveUpOnReport;
    *parser->sax = handler;
    WellFormedReader reader;
    reader.maxTreeNodes = maxTreeNodes;
    reader.maxTextBytes = maxTextBytes;
    reader.parser = parser.get();
    parser->_private = &reader;
    // No document is built: the handlers above take all there is.
    const std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(parser.get(), body.data(),
                                                                 static_cast<int>(body.size()), nullptr, "UTF-8",
                                                                 XML_PARSE_NONET | XML_PARSE_IGNORE_ENC));
    if (reader.gaveUp || !parser->wellFormed || parser->errNo != XML_ERR_OK || !reader.handsets.empty())
        return std::nullopt;
    return std::move(reader.rows);
}

std::vector<SheetTable::Row> readHandsets(const std::string &body, std::size_t maxTreeNodes, std::size_t maxTextBytes) {
    std::optional<std::vector<SheetTable::Row>> rows = readWellFormedHandsets(body, maxTreeNodes, maxTextBytes);
    if (rows)
        return std::move(*rows);
    return readHandsetsLeniently(body, maxTreeNodes, maxTextBytes);
}

std::vector<SheetTable::Row> readHandsetsLeniently(const std::string &body, std::size_t maxTreeNodes,
                                                   std::size_t maxTextBytes) {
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
    reader.maxTextBytes = maxTextBytes;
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
    if (reader.tooMuchText)
        throw tooMuchText(maxTextBytes);
    // The parser halts, without an error of its own, where elements nest deeper than it goes; the handsets after
    // that point would be missing from a list that seemed complete.
    if (parser->instate == XML_PARSER_EOF) {
        if (parser->errNo == XML_ERR_NO_MEMORY)
            throw std::bad_alloc();
        throw OperationError("The handset list is nested too deeply to read (more than " +
                             std::to_string(xmlParserMaxDepth) + " elements inside one another)");
    }

    // Handsets the parser left open when it stopped early are still whole in the tree.
    const xmlNode *root = reinterpret_cast<const xmlNode *>(doc.get());
    for (const xmlNode *node = root->children; node;) {
        if (isElement(node, "handset")) {
            if (node->_private != &g_taken && !takeHandsets(node, rows, reader.textBytes, maxTextBytes))
                throw tooMuchText(maxTextBytes);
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
