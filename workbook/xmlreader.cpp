// Streaming XML for the parts of an xlsx package, parsed by expat.
#include "workbook/xmlreader.h"

#include "text/utf8.h"
#include "workbook/workbookerror.h"

#include <expat.h>

#include <algorithm>
#include <new>

namespace {

// Wraps expat's push parser so that its C callbacks become events for one handler. parse() pulls
// chunks from the source into expat's own buffer; expat calls the static callbacks, which set the
// name, attributes, text and depth and pass the event on through deliver(). A failure inside a
// callback is stored in m_error with the parser stopped, and parse() throws it once expat has
// returned. The views a handler reads point into expat's memory, so a handler must copy what it
// keeps.
constexpr std::size_t chunkSize = 1 << 16;
// No tag, comment or CDATA section of a package part comes near this; it bounds the buffer.
constexpr std::size_t maxTokenSize = 64u << 20;

// Cuts after the last colon: "x:row" gives "row", and a name without a prefix comes back whole.
std::string_view localName(std::string_view name) {
    std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Without this test a declaration such as xmlns:r="..." would pass for an attribute with the local
// name "r".
bool isNamespaceDeclaration(std::string_view name) {
    return name == "xmlns" || name.substr(0, 6) == "xmlns:";
}

} // namespace

// The parser is created without namespace processing, so names arrive with their prefixes and
// localName() has to drop them.
XmlReader::XmlReader(std::string partName, std::size_t maxDepth)
    : m_parser(XML_ParserCreate(nullptr)), m_partName(std::move(partName)), m_maxDepth(maxDepth) {
    if (!m_parser)
        throw std::bad_alloc();
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &XmlReader::onStart, &XmlReader::onEnd);
    XML_SetCharacterDataHandler(m_parser, &XmlReader::onText);
    // Comments and processing instructions never reach the handler, but they count as events so
    // that parse() sees that the token before them is complete.
    XML_SetCommentHandler(m_parser, [](void *self, const char *) { ++static_cast<XmlReader *>(self)->m_events; });
    XML_SetProcessingInstructionHandler(
        m_parser, [](void *self, const char *, const char *) { ++static_cast<XmlReader *>(self)->m_events; });
    XML_SetStartDoctypeDeclHandler(m_parser, &XmlReader::onDoctype);
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlReader::~XmlReader() {
    XML_ParserFree(m_parser);
}

void XmlReader::fail(const std::string &what) const {
    std::string where = m_where ? m_where() : std::string();
    throw WorkbookError("Malformed XML in part '" + m_partName + "'" + (where.empty() ? "" : ", " + where) + ": " +
                        what);
}

// Expat's array alternates names and values and ends with a null. Outside a start element the
// pointer is null and the result is empty. When two prefixes share a local name, the first
// attribute wins.
std::string_view XmlReader::attribute(std::string_view name) const {
    for (const char **attribute = m_attributes; attribute && *attribute; attribute += 2) {
        std::string_view qualified(attribute[0]);
        if (localName(qualified) == name && !isNamespaceDeclaration(qualified))
            return attribute[1];
    }
    return {};
}

bool XmlReader::hasAttribute(std::string_view name) const {
    for (const char **attribute = m_attributes; attribute && *attribute; attribute += 2) {
        std::string_view qualified(attribute[0]);
        if (localName(qualified) == name && !isNamespaceDeclaration(qualified))
            return true;
    }
    return false;
}

// Each callback stops the parser on the first failure and keeps it to throw once expat has returned.
void XmlReader::deliver(Event event) {
    ++m_events;
    try {
        (*m_handler)(*this, event);
    } catch (...) {
        // An exception must not unwind through expat's C frames, so it is kept here. XML_FALSE
        // makes the stop final, not a pause to resume from.
        m_error = std::current_exception();
        XML_StopParser(m_parser, XML_FALSE);
    }
}

void XmlReader::onStart(void *data, const char *name, const char **attributes) {
    auto *self = static_cast<XmlReader *>(data);
    // Expat may still make some callbacks after XML_StopParser, such as the end of an empty
    // element; the handler must not see them.
    if (self->m_error)
        return;
    // With a limit of 256, the 257th nested element fails before the handler hears of it.
    if (++self->m_depth > self->m_maxDepth) {
        try {
            self->fail("elements nested deeper than " + std::to_string(self->m_maxDepth) + " levels");
        } catch (...) {
            self->m_error = std::current_exception();
            XML_StopParser(self->m_parser, XML_FALSE);
        }
        return;
    }
    self->m_name = localName(name);
    self->m_attributes = attributes;
    self->deliver(Event::StartElement);
    // The array belongs to expat and lasts only for this callback.
    self->m_attributes = nullptr;
}

void XmlReader::onEnd(void *data, const char *name) {
    auto *self = static_cast<XmlReader *>(data);
    if (self->m_error)
        return;
    --self->m_depth;
    self->m_name = localName(name);
    self->deliver(Event::EndElement);
}

void XmlReader::onText(void *data, const char *text, int length) {
    auto *self = static_cast<XmlReader *>(data);
    if (self->m_error)
        return;
    // Not null-terminated, and one run of text may come in several pieces, for example around line
    // ends and references, so a handler has to append them.
    self->m_text = std::string_view(text, static_cast<std::size_t>(length));
    self->deliver(Event::Text);
}

void XmlReader::onDoctype(void *data, const char *, const char *, const char *, int) {
    auto *self = static_cast<XmlReader *>(data);
    try {
        self->fail("document type declarations are not accepted");
    } catch (...) {
        self->m_error = std::current_exception();
        XML_StopParser(self->m_parser, XML_FALSE);
    }
}

// Expat's own words, with the place; bytes that are not UTF-8 are named as such, as expat calls them only a token.
std::string XmlReader::errorText() const {
    XML_Error code = XML_GetErrorCode(m_parser);
    std::string what = XML_ErrorString(code);
    if (code == XML_ERROR_INVALID_TOKEN) {
        int offset = 0;
        int size = 0;
        const char *context = XML_GetInputContext(m_parser, &offset, &size);
        if (context && offset >= 0 && offset < size) {
            std::string_view rest(context + offset, static_cast<std::size_t>(size - offset));
            // The search starts at 1 so that a '<' at the error itself does not empty the excerpt.
            rest = rest.substr(0, rest.find('<', 1));
            if (text::firstInvalidUtf8(rest) != std::string_view::npos)
                what = "invalid UTF-8";
        }
    }
    // Expat counts columns from 0 but lines from 1, hence the added 1.
    return what + " at line " + std::to_string(XML_GetCurrentLineNumber(m_parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(m_parser) + 1);
}

// Expat parses a token that a chunk leaves unfinished again from its start with the next chunk. While a long one
// (a comment, a tag with a long attribute) runs on, the chunks double, so that parsing it stays linear.
void XmlReader::parse(const Source &source, const Handler &handler) {
    m_handler = &handler;
    std::size_t size = chunkSize;
    std::size_t sinceEvent = 0;
    for (;;) {
        void *buffer = XML_GetBuffer(m_parser, static_cast<int>(size));
        if (!buffer)
            throw std::bad_alloc();
        std::size_t got = source(static_cast<char *>(buffer), size);
        std::size_t events = m_events;
        // An empty read marks the final call, in which expat reports elements left open or a
        // missing root.
        if (XML_ParseBuffer(m_parser, static_cast<int>(got), got == 0) != XML_STATUS_OK) {
            // A stored exception goes first: expat's own code would say only that parsing was
            // aborted.
            if (m_error)
                std::rethrow_exception(m_error);
            fail(errorText());
        }
        if (got == 0)
            break;
        if (m_events != events) {
            size = chunkSize;
            sinceEvent = 0;
        } else {
            // With full reads and no event, chunks run 64 KiB, 128 KiB, 256 KiB and so on: ten of
            // them total just under 64 MiB, and the eleventh passes the limit.
            sinceEvent += got;
            if (sinceEvent > maxTokenSize)
                fail("a tag, comment or CDATA section longer than " + std::to_string(maxTokenSize) + " bytes");
            size = std::min(size * 2, maxTokenSize);
        }
    }
}
