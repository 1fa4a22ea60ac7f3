// A small streaming XML scanner for the parts of an xlsx package: elements, attributes and text, read in chunks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Pulls one event at a time from XML that a source hands over in chunks, so a large sheet never sits in memory
// whole. Names are local names (a namespace prefix is dropped). Only the predefined entities and character
// references are known; a document type declaration is refused, so no entity can expand. Line ends in text are
// normalised to "\n". Throws WorkbookError for malformed XML, text or attribute values that are not UTF-8 and
// elements nested deeper than the limit, naming the part and, where the caller says, the place in it.
class XmlScanner {
public:
    // Fills the buffer with up to `capacity` bytes and returns how many it wrote; 0 means the end.
    using Source = std::function<std::size_t(char *buffer, std::size_t capacity)>;

    enum class Event { StartElement, EndElement, Text, End };

    // No part of a workbook nests elements nearly this deep.
    static constexpr std::size_t kMaxDepth = 256;
    // Nor gives one element nearly this many attributes; the list of them is bounded by it, not by the tag's size.
    static constexpr std::size_t kMaxAttributes = 1000;

    XmlScanner(Source source, std::string partName, std::size_t maxDepth = kMaxDepth);

    // Inline, as it runs once an event: the work is in scanTag and scanText.
    Event next() {
        if (m_pendingEnd)
            return closeSelfClosed();
        for (;;) {
            if (m_pos == m_end && !fill())
                return endOfPart();
            // Closing tags, a third of all events, go straight to their own scan.
            const bool tag = m_buffer[m_pos] == '<';
            Event event = !tag                                               ? scanText()
                          : m_end - m_pos >= 2 && m_buffer[m_pos + 1] == '/' ? scanEndTag()
                                                                             : scanTag();
            if (event != Event::End)
                return event;
        }
    }

    // Says where in the part the scanner is (for example "cell B7"); added to every failure message.
    void setLocation(std::function<std::string()> where) { m_where = std::move(where); }

    // Valid until the next call of next().
    std::string_view name() const { return m_name; }
    std::string_view text() const { return m_text; }
    // The decoded value of the start element's attribute with this local name, or nullptr-like empty view when
    // absent (see hasAttribute).
    std::string_view attribute(std::string_view localName) const;
    bool hasAttribute(std::string_view localName) const;
    // Both at once: true and the value when the start element has the attribute.
    bool findAttribute(std::string_view localName, std::string_view &value) const;
    std::size_t depth() const { return m_stackSize; }

    [[noreturn]] void fail(const std::string &what) const;

    // The start element's attributes (local names, decoded values), for a reader that wants several of them.
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };
    const std::vector<Attribute> &attributes() const { return m_attributes; }

private:
    bool fill();
    std::size_t findTagEnd(std::size_t from);
    std::size_t findSequence(std::size_t from, std::string_view sequence);
    Event scanTag();
    Event scanEndTag();
    Event closeSelfClosed();
    Event endOfPart() const;
    Event scanMarkup(char second);
    Event scanText();
    bool parseStartTag(std::size_t &close);
    bool repeatsLevelName(const char *tag, std::size_t available) const;
    void enter(std::string_view qualified, bool selfClosing);
    std::string_view decode(char *begin, char *end, bool normaliseLineEnds, bool validate = true);

    Source m_source;
    std::string m_partName;
    std::size_t m_maxDepth;
    std::function<std::string()> m_where;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    bool m_pendingEnd = false;
    bool m_sawRoot = false;

    std::string_view m_name;
    std::string_view m_text;
    std::vector<Attribute> m_attributes;
    // The open elements; a level keeps the name of the last element it held (mostly the next one's, too).
    struct Level {
        std::string name;
        std::size_t localBegin = 0; // where the local name begins, after the prefix
        std::string_view localName() const { return std::string_view(name).substr(localBegin); }
    };
    std::vector<Level> m_stack;
    std::size_t m_stackSize = 0;
};
