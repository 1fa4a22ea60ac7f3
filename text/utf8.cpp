// UTF-8: strict validation, encoding of code points and lenient decoding.
#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text {

namespace {

// Length of the well-formed sequence at `p`, or the length of its maximal ill-formed subpart as a negative number.
int sequenceAt(const unsigned char *p, const unsigned char *end) {
    const unsigned char c = *p;
    if (c < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    int valid = 1;
    for (int i = 1; i < length; ++i, ++valid) {
        if (p + i >= end)
            return -valid;
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (p[i] < lo || p[i] > hi)
            return -valid;
    }
    return length;
}

} // namespace

std::size_t firstInvalidUtf8(std::string_view bytes) {
    const auto *begin = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = begin + bytes.size();
    for (const auto *p = begin; p < end;) {
        // Most text is ASCII: eight bytes at a time while none has its high bit set.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080u)
                break;
            p += 8;
        }
        if (p == end)
            break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int length = sequenceAt(p, end);
        if (length < 0)
            return static_cast<std::size_t>(p - begin);
        p += length;
    }
    return std::string_view::npos;
}

bool isValidUtf8(std::string_view bytes) {
    return firstInvalidUtf8(bytes) == std::string_view::npos;
}

namespace {

// How many bytes the sequence that `lead` begins has; 1 for a byte that begins none.
std::size_t sequenceLength(unsigned char lead) {
    return lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
}

} // namespace

void Utf8Check::add(std::string_view piece) {
    if (!m_valid)
        return;
    if (m_pendingSize > 0) {
        // Complete the character the last piece cut off, and check it alone.
        const std::size_t wanted = sequenceLength(static_cast<unsigned char>(m_pending[0])) - m_pendingSize;
        const std::size_t taken = std::min(wanted, piece.size());
        std::memcpy(m_pending + m_pendingSize, piece.data(), taken);
        m_pendingSize += taken;
        piece.remove_prefix(taken);
        if (taken < wanted)
            return;
        m_valid = isValidUtf8(std::string_view(m_pending, m_pendingSize));
        m_pendingSize = 0;
        if (!m_valid)
            return;
    }
    // A character that this piece cuts off is kept for the next; whether it is well-formed shows once it is whole.
    std::size_t whole = piece.size();
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        if (sequenceLength(byte) > back)
            whole = piece.size() - back;
        break;
    }
    m_valid = isValidUtf8(piece.substr(0, whole));
    m_pendingSize = piece.size() - whole;
    std::memcpy(m_pending, piece.data() + whole, m_pendingSize);
}

char *writeUtf8(char *out, char32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

void appendUtf8(std::string &out, char32_t codePoint) {
    char buffer[4];
    out.append(buffer, writeUtf8(buffer, codePoint));
}

std::string toValidUtf8(std::string_view bytes) {
    const std::size_t first = firstInvalidUtf8(bytes);
    if (first == std::string_view::npos)
        return std::string(bytes);
    std::string out(bytes.substr(0, first));
    const auto *begin = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = begin + bytes.size();
    for (const auto *p = begin + first; p < end;) {
        const int length = sequenceAt(p, end);
        if (length > 0) {
            out.append(reinterpret_cast<const char *>(p), static_cast<std::size_t>(length));
            p += length;
        } else {
            appendUtf8(out, kReplacementCharacter);
            p += -length;
        }
    }
    return out;
}

std::string firstCharacters(const std::string &text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == limit)
            return text.substr(0, i);
    return text;
}

} // namespace text
