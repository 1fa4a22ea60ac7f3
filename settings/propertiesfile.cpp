// Properties-file reader and writer.
#include "settings/propertiesfile.h"

#include "settings/settingserror.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

constexpr char32_t kReplacement = 0xFFFD;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}
bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

void appendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 to code points; a malformed sequence becomes U+FFFD so that writing never fails on bad input.
std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t next = i + 1;
        bool valid = true;
        for (int k = 0; k < extra; ++k, ++next) {
            if (next >= text.size() || (static_cast<unsigned char>(text[next]) & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[next]) & 0x3F);
        }
        if (!valid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += kReplacement;
            i = valid ? next : i + 1;
            continue;
        }
        out += cp;
        i = next;
    }
    return out;
}

// UTF-16 units (from \u escapes and Latin-1 bytes) to UTF-8; a lone surrogate becomes U+FFFD.
std::string encodeUtf8(const std::u16string &units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Applies the escapes to Latin-1 text. A malformed \u escape stands for the letter u, like any other
// escaped character, rather than failing the whole file.
std::string unescape(std::string_view raw) {
    std::u16string units;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\' || i + 1 >= raw.size()) {
            units += static_cast<char16_t>(static_cast<unsigned char>(c));
            continue;
        }
        const char escaped = raw[++i];
        switch (escaped) {
        case 't':
            units += u'\t';
            break;
        case 'n':
            units += u'\n';
            break;
        case 'r':
            units += u'\r';
            break;
        case 'f':
            units += u'\f';
            break;
        case 'u': {
            int unit = 0;
            bool valid = true;
            for (size_t k = 1; valid && k <= 4; ++k) {
                const int digit = i + k < raw.size() ? hexDigit(raw[i + k]) : -1;
                valid = digit >= 0;
                unit = unit * 16 + digit;
            }
            if (valid) {
                units += static_cast<char16_t>(unit);
                i += 4;
            } else {
                units += u'u';
            }
            break;
        }
        default:
            units += static_cast<char16_t>(static_cast<unsigned char>(escaped));
            break;
        }
    }
    return encodeUtf8(units);
}

void appendUnicodeEscape(std::string &out, char32_t unit) {
    static const char digits[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

// Escapes what a reader would otherwise misread: backslashes, line ends, white space and separators in a key,
// leading blanks and a leading separator in a value, a comment character at the start of a key. Characters
// outside printable ISO 8859-1 are written as \uXXXX (surrogate pairs beyond the BMP).
std::string escape(std::string_view text, bool isKey) {
    std::string out;
    const std::u32string points = decodeUtf8(text);
    for (size_t i = 0; i < points.size(); ++i) {
        const char32_t cp = points[i];
        const bool first = i == 0;
        switch (cp) {
        case '\\':
            out += "\\\\";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case ' ':
        case '=':
        case ':':
            if (isKey || first)
                out += '\\';
            out += static_cast<char>(cp);
            continue;
        case '#':
        case '!':
            if (isKey && first)
                out += '\\';
            out += static_cast<char>(cp);
            continue;
        default:
            break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            appendUnicodeEscape(out, cp);
        } else if (cp <= 0xFF) {
            out += static_cast<char>(cp);
        } else if (cp <= 0xFFFF) {
            appendUnicodeEscape(out, cp);
        } else {
            appendUnicodeEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
            appendUnicodeEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// Takes the next natural line (without its line end) starting at pos and moves pos past the line end.
std::string_view nextNaturalLine(std::string_view bytes, size_t &pos) {
    const size_t start = pos;
    while (pos < bytes.size() && !isLineEnd(bytes[pos]))
        ++pos;
    const std::string_view line = bytes.substr(start, pos - start);
    if (pos < bytes.size()) {
        if (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n')
            ++pos;
        ++pos;
    }
    return line;
}

bool endsWithContinuation(std::string_view line) {
    size_t backslashes = 0;
    for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it)
        ++backslashes;
    return backslashes % 2 == 1;
}

std::string_view dropLeadingBlanks(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    return line.substr(i);
}

} // namespace

PropertiesFile PropertiesFile::parse(std::string_view bytes) {
    PropertiesFile file;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const std::string_view first = dropLeadingBlanks(nextNaturalLine(bytes, pos));
        if (first.empty() || first.front() == '#' || first.front() == '!')
            continue;

        // The logical line: a line ending in an odd number of backslashes goes on with the next one.
        std::string line(first);
        while (endsWithContinuation(line)) {
            line.pop_back();
            if (pos >= bytes.size())
                break;
            line += dropLeadingBlanks(nextNaturalLine(bytes, pos));
        }

        size_t keyEnd = 0;
        size_t valueStart = line.size();
        bool hasSeparator = false;
        bool escaped = false;
        for (; keyEnd < line.size(); ++keyEnd) {
            const char c = line[keyEnd];
            if (!escaped && (c == '=' || c == ':')) {
                valueStart = keyEnd + 1;
                hasSeparator = true;
                break;
            }
            if (!escaped && isBlank(c)) {
                valueStart = keyEnd + 1;
                break;
            }
            escaped = c == '\\' && !escaped;
        }
        // White space around the separator belongs to neither; after white space one "=" or ":" may follow.
        for (; valueStart < line.size(); ++valueStart) {
            const char c = line[valueStart];
            if (isBlank(c))
                continue;
            if (!hasSeparator && (c == '=' || c == ':')) {
                hasSeparator = true;
                continue;
            }
            break;
        }
        file.set(unescape(std::string_view(line).substr(0, keyEnd)),
                 unescape(std::string_view(line).substr(valueStart)));
    }
    return file;
}

PropertiesFile PropertiesFile::load(const std::filesystem::path &path) {
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
        throw SettingsError("Cannot read the settings file " + path.string() + ": it is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SettingsError("Cannot open the settings file " + path.string() + ": " + std::strerror(errno));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw SettingsError("Cannot read the settings file " + path.string());
    return parse(bytes);
}

std::optional<std::string> PropertiesFile::value(const std::string &key) const {
    for (const auto &[name, text] : m_entries) {
        if (name == key)
            return text;
    }
    return std::nullopt;
}

void PropertiesFile::set(const std::string &key, const std::string &value) {
    for (auto &[name, text] : m_entries) {
        if (name == key) {
            text = value;
            return;
        }
    }
    m_entries.emplace_back(key, value);
}

std::string PropertiesFile::serialize() const {
    std::string out;
    for (const auto &[key, value] : m_entries) {
        out += escape(key, true);
        out += '=';
        out += escape(value, false);
        out += kLineEnd;
    }
    return out;
}

void PropertiesFile::save(const std::filesystem::path &path) const {
    // QSaveFile writes a temporary file beside the target and renames it over the target only at commit; it
    // refuses to replace an existing file that is not writable. Unbuffered, so that a short write is seen here:
    // QSaveFile ignores a failed flush at commit and would rename a truncated file into place.
    QSaveFile file(QFile::decodeName(path.c_str()));
    const std::string bytes = serialize();
    const auto fail = [&] {
        const std::string reason =
            file.error() == QFileDevice::NoError ? "not every byte was written" : file.errorString().toStdString();
        file.cancelWriting();
        throw SettingsError("Cannot write the settings file " + path.string() + ": " + reason);
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        fail();
    if (!file.commit())
        fail();
}
