// Streaming XML scanner for the parts of an xlsx package.
#include "workbook/xmlscanner.h"

#include "text/utf8.h"
#include "workbook/bytewords.h"
#include "workbook/workbookerror.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t chunkSize = 1 << 16;
// No tag, comment or CDATA section of a package part comes near this; it bounds the buffer.
constexpr std::size_t maxTokenSize = 64u << 20;

// What the start-tag parser stops at, one table lookup a byte instead of a chain of comparisons.
enum : unsigned char {
    kSpace = 1,
    kElementNameEnd = 2,   // white space, '>', '/', '<'
    kAttributeNameEnd = 4, // white space, '=', '>', '<'
};

struct ByteClasses {
    unsigned char of[256] = {};
    constexpr ByteClasses() {
        for (char c : {' ', '\t', '\n', '\r'})
            of[static_cast<unsigned char>(c)] = kSpace | kElementNameEnd | kAttributeNameEnd;
        for (char c : {'>', '<'})
            of[static_cast<unsigned char>(c)] = kElementNameEnd | kAttributeNameEnd;
        of[static_cast<unsigned char>('/')] = kElementNameEnd;
        of[static_cast<unsigned char>('=')] = kAttributeNameEnd;
    }
};
constexpr ByteClasses byteClasses;

inline bool hasClass(char c, unsigned char classes) {
    return (byteClasses.of[static_cast<unsigned char>(c)] & classes) != 0;
}

bool isSpace(char c) {
    return hasClass(c, kSpace);
}

// Element names are short: a loop compares them faster than a call of memcmp.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// The characters that findTagEnd stops at.
constexpr bool isTagSpecial(char c) {
    return c == '>' || c == '"' || c == '\'' || c == '<';
}

// Names are short: a loop from the end finds the prefix's colon faster than a call of rfind.
std::string_view localName(std::string_view name) {
    for (std::size_t i = name.size(); i > 0; --i) {
        if (name[i - 1] == ':')
            return name.substr(i);
    }
    return name;
}

// What a run of bytes holds that needs a closer look: bytes beyond ASCII, references, carriage returns. Looked at
// eight bytes at a time; a byte of word ^ (that byte eight times) is zero where the word holds it, and
// (x - ones) & ~x & highBits is exact for "some byte of x is zero".
struct ByteSummary {
    bool nonAscii = false;
    bool ampersand = false;
    bool carriageReturn = false;
};

inline ByteSummary summariseBytes(const char *data, std::size_t size) {
    using bytewords::kHighBits;
    using bytewords::kOnes;
    constexpr std::uint64_t ampersands = kOnes * static_cast<unsigned char>('&');
    constexpr std::uint64_t carriageReturns = kOnes * static_cast<unsigned char>('\r');
    std::uint64_t high = 0;
    std::uint64_t ampersandZeroes = 0;
    std::uint64_t returnZeroes = 0;
    // A zero byte pads a short text: it is neither '&', '\r' nor beyond ASCII.
    bytewords::forEachWord(data, size, 0, [&](std::uint64_t word) {
        high |= word;
        const std::uint64_t a = word ^ ampersands;
        ampersandZeroes |= (a - kOnes) & ~a & kHighBits;
        const std::uint64_t r = word ^ carriageReturns;
        returnZeroes |= (r - kOnes) & ~r & kHighBits;
    });
    ByteSummary summary;
    summary.nonAscii = (high & kHighBits) != 0;
    summary.ampersand = ampersandZeroes != 0;
    summary.carriageReturn = returnZeroes != 0;
    return summary;
}

// The end of the last whole UTF-8 sequence in [begin, end), so a piece of a long text never splits one.
char *wholeCharacters(char *begin, char *end) {
    for (char *p = end; p > begin && end - p < 4;) {
        unsigned char c = static_cast<unsigned char>(*--p);
        if ((c & 0xC0) == 0x80)
            continue;
        std::ptrdiff_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return end - p < length ? p : end;
    }
    return end;
}

} // namespace

XmlScanner::XmlScanner(Source source, std::string partName, std::size_t maxDepth)
    : m_source(std::move(source)), m_partName(std::move(partName)), m_maxDepth(maxDepth), m_buffer(2 * chunkSize) {}

void XmlScanner::fail(const std::string &what) const {
    std::string where = m_where ? m_where() : std::string();
    // The message may quote bytes of the part; it goes on as valid UTF-8 all the same.
    throw WorkbookError(text::toValidUtf8("Malformed XML in part '" + m_partName + "'" +
                                          (where.empty() ? "" : ", " + where) + ": " + what));
}

std::string_view XmlScanner::attribute(std::string_view localName) const {
    for (const Attribute &attribute : m_attributes) {
        if (attribute.name == localName)
            return attribute.value;
    }
    return {};
}

bool XmlScanner::findAttribute(std::string_view localName, std::string_view &value) const {
    for (const Attribute &attribute : m_attributes) {
        if (attribute.name == localName) {
            value = attribute.value;
            return true;
        }
    }
    return false;
}

bool XmlScanner::hasAttribute(std::string_view localName) const {
    return std::any_of(m_attributes.begin(), m_attributes.end(),
                       [&](const Attribute &attribute) { return attribute.name == localName; });
}

// Keeps the unread bytes, moves them to the front and reads more behind them; false at the end of input.
bool XmlScanner::fill() {
    if (m_eof)
        return false;
    if (m_pos > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_end - m_pos);
        m_end -= m_pos;
        m_pos = 0;
    }
    if (m_buffer.size() - m_end < chunkSize) {
        if (m_buffer.size() >= maxTokenSize)
            fail("a tag, comment or CDATA section is too large");
        m_buffer.resize(m_buffer.size() * 2);
    }
    std::size_t got = m_source(m_buffer.data() + m_end, m_buffer.size() - m_end);
    if (got == 0) {
        m_eof = true;
        return false;
    }
    m_end += got;
    return true;
}

// Offset (from m_pos) of the '>' that closes the tag, skipping quoted attribute values.
std::size_t XmlScanner::findTagEnd(std::size_t from) {
    char quote = 0;
    std::size_t i = from;
    for (;;) {
        const char *data = m_buffer.data() + m_pos;
        const std::size_t available = m_end - m_pos;
        while (i < available) {
            if (quote) {
                const void *close = std::memchr(data + i, quote, available - i);
                if (!close) {
                    i = available;
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const char *>(close) - data) + 1;
                quote = 0;
                continue;
            }
            while (i < available && !isTagSpecial(data[i]))
                ++i;
            if (i == available)
                break;
            char c = data[i];
            if (c == '>')
                return i;
            if (c == '<')
                fail("'<' inside a tag");
            quote = c;
            ++i;
        }
        if (!fill())
            fail("the part ends inside a tag");
    }
}

// Offset (from m_pos) where the sequence begins.
std::size_t XmlScanner::findSequence(std::size_t from, std::string_view sequence) {
    for (;;) {
        const char *begin = m_buffer.data() + m_pos + from;
        const char *end = m_buffer.data() + m_end;
        const char *found = std::search(begin, end, sequence.begin(), sequence.end());
        if (found != end)
            return static_cast<std::size_t>(found - (m_buffer.data() + m_pos));
        std::size_t available = m_end - m_pos;
        from = available >= sequence.size() ? available - sequence.size() + 1 : 0;
        if (!fill())
            fail("the part ends inside a comment, CDATA section or processing instruction");
    }
}

std::string_view XmlScanner::decode(char *begin, char *end, bool normaliseLineEnds, bool validate) {
    std::size_t length = static_cast<std::size_t>(end - begin);
    const ByteSummary summary = summariseBytes(begin, length);
    if (validate && summary.nonAscii &&
        text::firstInvalidUtf8(std::string_view(begin, length)) != std::string_view::npos)
        fail("invalid UTF-8");
    if (!summary.ampersand && !(normaliseLineEnds && summary.carriageReturn))
        return std::string_view(begin, length);

    char *out = begin;
    for (char *p = begin; p < end;) {
        char c = *p;
        if (c == '&') {
            char *limit = std::min(end, p + 16);
            char *semicolon = std::find(p + 1, limit, ';');
            if (semicolon == limit)
                fail("a '&' that starts no entity");
            std::string_view entity(p + 1, static_cast<std::size_t>(semicolon - p - 1));
            if (entity == "lt") {
                *out++ = '<';
            } else if (entity == "gt") {
                *out++ = '>';
            } else if (entity == "amp") {
                *out++ = '&';
            } else if (entity == "quot") {
                *out++ = '"';
            } else if (entity == "apos") {
                *out++ = '\'';
            } else if (entity.size() >= 2 && entity[0] == '#') {
                bool hex = entity[1] == 'x';
                std::string_view digits = entity.substr(hex ? 2 : 1);
                if (digits.empty() || digits.size() > 8)
                    fail("a bad character reference");
                unsigned long codePoint = 0;
                for (char d : digits) {
                    int value;
                    if (d >= '0' && d <= '9')
                        value = d - '0';
                    else if (hex && d >= 'a' && d <= 'f')
                        value = d - 'a' + 10;
                    else if (hex && d >= 'A' && d <= 'F')
                        value = d - 'A' + 10;
                    else
                        fail("a bad character reference");
                    codePoint = codePoint * (hex ? 16 : 10) + static_cast<unsigned long>(value);
                }
                if (codePoint == 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
                    fail("a character reference to an invalid character");
                // A reference is never shorter than its UTF-8 form, so decoding in place is safe.
                out = text::writeUtf8(out, static_cast<char32_t>(codePoint));
            } else {
                fail("an unknown entity '&" + std::string(entity) + ";'");
            }
            p = semicolon + 1;
        } else if (c == '\r' && normaliseLineEnds) {
            *out++ = '\n';
            ++p;
            if (p < end && *p == '\n')
                ++p;
        } else {
            *out++ = c;
            ++p;
        }
    }
    return std::string_view(begin, static_cast<std::size_t>(out - begin));
}

// Parses the start tag at m_pos in one pass, its end included. False when the buffer ends first, having changed
// nothing: the caller then reads the whole tag in and parses it again.
bool XmlScanner::parseStartTag(std::size_t &close) {
    char *const data = m_buffer.data() + m_pos;
    const std::size_t available = m_end - m_pos;
    unsigned char seen = 0; // the name's bytes or'ed: its high bit tells whether the name is all ASCII
    std::size_t i = 1;
    while (i < available && !hasClass(data[i], kElementNameEnd))
        seen |= static_cast<unsigned char>(data[i++]);
    if (i >= available)
        return false;
    std::string_view qualified(data + 1, i - 1);
    auto refuse = [&](const char *what) { fail(what + std::string(" in element '") + std::string(qualified) + "'"); };
    // Views into the buffer stay valid through the pass, as it reads nothing in; values with references are
    // decoded in place only once the tag is known whole, so that a pass given up leaves the buffer as it was.
    m_attributes.clear();
    const std::size_t nameEnd = i;
    std::size_t count = 0;
    bool selfClosing = false;
    for (;;) {
        while (i < available && isSpace(data[i]))
            ++i;
        if (i >= available)
            return false;
        char c = data[i];
        if (c == '>')
            break;
        if (c == '/') {
            if (i + 1 >= available)
                return false;
            if (data[i + 1] != '>')
                refuse("a malformed attribute");
            selfClosing = true;
            ++i;
            break;
        }
        if (c == '<')
            fail("'<' inside a tag");
        if (count++ == kMaxAttributes)
            fail("element '" + std::string(qualified) + "' has more than " + std::to_string(kMaxAttributes) +
                 " attributes");
        const std::size_t nameBegin = i;
        while (i < available && !hasClass(data[i], kAttributeNameEnd))
            ++i;
        std::string_view name(data + nameBegin, i - nameBegin);
        while (i < available && isSpace(data[i]))
            ++i;
        if (i >= available)
            return false;
        if (data[i] != '=' || name.empty())
            refuse("a malformed attribute");
        ++i;
        while (i < available && isSpace(data[i]))
            ++i;
        if (i >= available)
            return false;
        if (data[i] != '"' && data[i] != '\'')
            refuse("an attribute value without quotes");
        const char quote = data[i++];
        const std::size_t valueBegin = i;
        while (i < available && data[i] != quote)
            ++i;
        if (i >= available)
            return false;
        std::string_view value(data + valueBegin, i - valueBegin);
        ++i;
        if (name.size() >= 5 && name[0] == 'x' && name.substr(0, 5) == "xmlns" && (name.size() == 5 || name[5] == ':'))
            continue;
        m_attributes.push_back({localName(name), value});
    }
    close = i;

    // The whole tag is in: check it, then take it. Attribute names and values are looked at once more, eight
    // bytes at a time, for bytes beyond ASCII and for references.
    bool nonAscii = (seen & 0x80) != 0;
    bool anyReference = false;
    if (count > 0) {
        const ByteSummary attributes = summariseBytes(data + nameEnd, i - nameEnd);
        nonAscii |= attributes.nonAscii;
        anyReference = attributes.ampersand;
    }
    if (nonAscii && text::firstInvalidUtf8(std::string_view(data + 1, i - 1)) != std::string_view::npos)
        fail("invalid UTF-8");
    if (qualified.empty())
        fail("an element without a name");
    enter(qualified, selfClosing);

    if (anyReference) {
        for (Attribute &attribute : m_attributes) {
            char *value = data + (attribute.value.data() - data);
            attribute.value = decode(value, value + attribute.value.size(), false, false);
        }
    }
    return true;
}

// Opens an element of this (checked) name.
inline void XmlScanner::enter(std::string_view qualified, bool selfClosing) {
    if (m_stackSize == 0 && m_sawRoot)
        fail("more than one root element");
    if (m_stackSize >= m_maxDepth)
        fail("elements nested deeper than " + std::to_string(m_maxDepth) + " levels");
    m_sawRoot = true;
    if (m_stackSize == m_stack.size())
        m_stack.emplace_back();
    // A level mostly holds the same element row after row; the name is copied only when it differs.
    Level &level = m_stack[m_stackSize++];
    if (!sameName(level.name, qualified)) {
        level.name.assign(qualified);
        level.localBegin = qualified.size() - localName(qualified).size();
    }
    m_name = level.localName();
    m_pendingEnd = selfClosing;
}

// Whether the tag is "<name>" with the name the next level held last: that name has been checked, so the tag needs
// no parse. The name is short, a loop compares it faster than a call of memcmp.
bool XmlScanner::repeatsLevelName(const char *tag, std::size_t available) const {
    if (m_stackSize == m_stack.size())
        return false;
    const std::string &name = m_stack[m_stackSize].name;
    const std::size_t size = name.size();
    if (size == 0 || available < size + 2 || tag[size + 1] != '>')
        return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (tag[i + 1] != name[i])
            return false;
    }
    return true;
}

// A processing instruction, comment, CDATA section or declaration at m_pos; rare in a package part, so kept out of
// the path of elements.
XmlScanner::Event XmlScanner::scanMarkup(char second) {
    if (second == '?') {
        std::size_t close = findSequence(2, "?>");
        m_pos += close + 2;
        return Event::End; // nothing to report
    }
    // second == '!'
    while (m_end - m_pos < 9 && fill()) {
    }
    std::string_view head(m_buffer.data() + m_pos, std::min<std::size_t>(9, m_end - m_pos));
    if (head.substr(0, 4) == "<!--") {
        std::size_t close = findSequence(4, "-->");
        m_pos += close + 3;
        return Event::End;
    }
    if (head == "<![CDATA[") {
        std::size_t close = findSequence(9, "]]>");
        char *begin = m_buffer.data() + m_pos + 9;
        char *end = m_buffer.data() + m_pos + close;
        m_pos += close + 3;
        if (m_stackSize == 0)
            return Event::End;
        // Only line ends need normalising: CDATA holds no entities, so hide its '&'s from decode().
        if (std::memchr(begin, '&', static_cast<std::size_t>(end - begin))) {
            if (text::firstInvalidUtf8(std::string_view(begin, static_cast<std::size_t>(end - begin))) !=
                std::string_view::npos)
                fail("invalid UTF-8");
            char *out = begin;
            for (char *p = begin; p < end;) {
                if (*p == '\r') {
                    *out++ = '\n';
                    ++p;
                    if (p < end && *p == '\n')
                        ++p;
                } else {
                    *out++ = *p++;
                }
            }
            m_text = std::string_view(begin, static_cast<std::size_t>(out - begin));
        } else {
            m_text = decode(begin, end, true);
        }
        return Event::Text;
    }
    if (head.substr(0, 9) == "<!DOCTYPE")
        fail("document type declarations are not accepted");
    fail("an unknown markup declaration");
}

XmlScanner::Event XmlScanner::scanTag() {
    while (m_end - m_pos < 2) {
        if (!fill())
            fail("the part ends inside a tag");
    }
    char second = m_buffer[m_pos + 1];
    if (second == '/')
        return scanEndTag();
    if (second == '?' || second == '!')
        return scanMarkup(second);
    if (repeatsLevelName(m_buffer.data() + m_pos, m_end - m_pos)) {
        const std::size_t size = m_stack[m_stackSize].name.size();
        m_attributes.clear();
        enter(m_stack[m_stackSize].name, false);
        m_pos += size + 2;
        return Event::StartElement;
    }
    std::size_t close = 0;
    if (!parseStartTag(close)) {
        // The tag runs on past the buffer: read it in whole (findTagEnd resumes where it stopped), then parse.
        findTagEnd(1);
        if (!parseStartTag(close))
            fail("a malformed tag");
    }
    m_pos += close + 1;
    return Event::StartElement;
}

XmlScanner::Event XmlScanner::scanEndTag() {
    const char *data = m_buffer.data() + m_pos;
    const std::size_t available = m_end - m_pos;
    // Mostly "</name>" with the name of the element open: compared as it stands.
    if (m_stackSize > 0) {
        const std::string &open = m_stack[m_stackSize - 1].name;
        const std::size_t size = open.size();
        if (available >= size + 3 && data[size + 2] == '>' && sameName(open, std::string_view(data + 2, size))) {
            --m_stackSize;
            m_name = m_stack[m_stackSize].localName();
            m_pos += size + 3;
            return Event::EndElement;
        }
    }
    // A closing tag holds a name alone; only one that runs on past the buffer needs findTagEnd.
    std::size_t close = 2;
    while (close < available && data[close] != '>' && data[close] != '<')
        ++close;
    if (close == available || data[close] == '<')
        close = findTagEnd(2);
    char *begin = m_buffer.data() + m_pos + 2;
    char *end = m_buffer.data() + m_pos + close;
    while (end > begin && isSpace(end[-1]))
        --end;
    std::string_view qualified(begin, static_cast<std::size_t>(end - begin));
    if (m_stackSize == 0 || !sameName(m_stack[m_stackSize - 1].name, qualified))
        fail("a closing tag '" + std::string(qualified) + "' that matches no open element");
    --m_stackSize;
    m_name = m_stack[m_stackSize].localName();
    m_pos += close + 1;
    return Event::EndElement;
}

XmlScanner::Event XmlScanner::scanText() {
    for (;;) {
        char *begin = m_buffer.data() + m_pos;
        std::size_t available = m_end - m_pos;
        char *lt = static_cast<char *>(std::memchr(begin, '<', available));
        char *end;
        if (lt) {
            end = lt;
        } else if (available < chunkSize && fill()) {
            continue;
        } else if (m_eof) {
            end = begin + available;
        } else {
            // A long text goes out in pieces; none may split an entity or a "\r\n" pair.
            end = begin + available;
            const std::size_t last = std::string_view(begin, available).rfind('&');
            char *ampersand = last == std::string_view::npos ? nullptr : begin + last;
            if (ampersand && !std::memchr(ampersand, ';', static_cast<std::size_t>(end - ampersand)))
                end = ampersand;
            if (end > begin && end[-1] == '\r')
                --end;
            end = wholeCharacters(begin, end);
            if (end == begin)
                fail("an overlong entity");
        }
        m_pos += static_cast<std::size_t>(end - begin);
        if (m_stackSize == 0)
            return Event::End; // text outside the root element (whitespace, a byte order mark) is ignored
        m_text = decode(begin, end, true);
        return Event::Text;
    }
}

XmlScanner::Event XmlScanner::closeSelfClosed() {
    m_pendingEnd = false;
    --m_stackSize;
    m_name = m_stack[m_stackSize].localName();
    m_attributes.clear();
    return Event::EndElement;
}

XmlScanner::Event XmlScanner::endOfPart() const {
    if (m_stackSize > 0)
        fail("the part ends inside element '" + m_stack[m_stackSize - 1].name + "'");
    if (!m_sawRoot)
        fail("no root element");
    return Event::End;
}
