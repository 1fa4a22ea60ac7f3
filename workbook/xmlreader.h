// Streaming XML for the parts of an xlsx package, parsed by expat from chunks that a source hands over.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

struct XML_ParserStruct;

// Reports elements, attributes and text one event at a time, so a large sheet never sits in memory whole. Names
// are local names (a namespace prefix is dropped). A document type declaration is refused, so no entity is ever
// declared or expanded and nothing outside the part is read. Throws WorkbookError for malformed XML, invalid
// UTF-8 or nesting past the depth limit, naming the part and, where the caller says, the place in it.
class XmlReader {
public:
    enum class Event { StartElement, EndElement, Text };
    // Fills the buffer with up to `capacity` bytes and returns how many it wrote; 0 means the end.
    using Source = std::function<std::size_t(char *buffer, std::size_t capacity)>;
    using Handler = std::function<void(XmlReader &xml, Event event)>;

    // No part of a workbook nests elements nearly this deep.
    static constexpr std::size_t kMaxDepth = 256;

    explicit XmlReader(std::string partName, std::size_t maxDepth = kMaxDepth);
    ~XmlReader();
    XmlReader(const XmlReader &) = delete;
    XmlReader &operator=(const XmlReader &) = delete;

    // Parses the whole part, calling the handler for every event; the handler may throw (fail()).
    void parse(const Source &source, const Handler &handler);

    // Says where in the part the reader is (for example "cell B7"); added to every failure message.
    void setLocation(std::function<std::string()> where) { m_where = std::move(where); }

    // Valid during the handler's call.
    std::string_view name() const { return m_name; }
    std::string_view text() const { return m_text; }
    // The value of the start element's attribute with this local name; empty when absent (see hasAttribute).
    std::string_view attribute(std::string_view localName) const;
    bool hasAttribute(std::string_view localName) const;
    // The number of open elements, the current one included on its start, no longer included on its end.
    std::size_t depth() const { return m_depth; }

    [[noreturn]] void fail(const std::string &what) const;

private:
    static void onStart(void *self, const char *name, const char **attributes);
    static void onEnd(void *self, const char *name);
    static void onText(void *self, const char *text, int length);
    static void onDoctype(void *self, const char *, const char *, const char *, int);
    void deliver(Event event);
    std::string errorText() const;

    XML_ParserStruct *m_parser;
    std::string m_partName;
    std::size_t m_maxDepth;
    const Handler *m_handler = nullptr;
    std::function<std::string()> m_where;
    std::exception_ptr m_error;

    std::string_view m_name;
    std::string_view m_text;
    const char **m_attributes = nullptr;
    std::size_t m_depth = 0;
    std::size_t m_events = 0;
};
