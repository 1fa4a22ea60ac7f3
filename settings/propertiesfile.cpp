// Properties-file reader and writer.
#include "settings/propertiesfile.h"

#include "settings/settingserror.h"

#include "platform/files.h"
#include "text/hex.h"

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QVector>

#include <algorithm>

namespace {

// Far above any settings file: the six keys of the form take a few hundred bytes.
constexpr size_t kMaxFileSize = size_t(16) << 20;

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}
bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// UTF-16 units to UTF-8. A lone surrogate (from a \u escape) becomes U+FFFD: toUcs4 replaces it, where toUtf8
// alone would write a question mark.
std::string toUtf8(const QString &units) {
    const bool hasSurrogate = std::any_of(units.begin(), units.end(), [](QChar unit) { return unit.isSurrogate(); });
    if (!hasSurrogate)
        return units.toUtf8().toStdString();
    const QVector<uint> points = units.toUcs4();
    return QString::fromUcs4(points.constData(), points.size()).toUtf8().toStdString();
}

// Applies the escapes to Latin-1 text. A malformed \u escape stands for the letter u, like any other
// escaped character, rather than failing the whole file.
std::string unescape(std::string_view raw) {
    const bool plainAscii =
        std::none_of(raw.begin(), raw.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
    if (plainAscii)
        return std::string(raw);

    QString units;
    units.reserve(static_cast<int>(raw.size()));
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\' || i + 1 >= raw.size()) {
            units += QChar::fromLatin1(c);
            continue;
        }
        const char escaped = raw[++i];
        switch (escaped) {
        case 't':
            units += QLatin1Char('\t');
            break;
        case 'n':
            units += QLatin1Char('\n');
            break;
        case 'r':
            units += QLatin1Char('\r');
            break;
        case 'f':
            units += QLatin1Char('\f');
            break;
        case 'u': {
            int unit = 0;
            bool valid = true;
            for (size_t k = 1; valid && k <= 4; ++k) {
                const int digit = i + k < raw.size() ? text::hexDigitValue(raw[i + k]) : -1;
                valid = digit >= 0;
                unit = unit * 16 + digit;
            }
            if (valid) {
                units += QChar(static_cast<char16_t>(unit));
                i += 4;
            } else {
                units += QLatin1Char('u');
            }
            break;
        }
        default:
            units += QChar::fromLatin1(escaped);
            break;
        }
    }
    return toUtf8(units);
}

void appendUnicodeEscape(std::string &out, char16_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += text::upperHexDigit(unit >> shift);
}

// Escapes what a reader would otherwise misread: backslashes, line ends, white space and separators in a key,
// leading blanks and a leading separator in a value, a comment character at the start of a key. Characters
// outside printable ISO 8859-1 are written as \uXXXX, one per UTF-16 unit (so a surrogate pair beyond the BMP);
// malformed UTF-8 becomes U+FFFD.
std::string escape(std::string_view text, bool isKey) {
    std::string out;
    const QString units = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    for (int i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i].unicode();
        const bool first = i == 0;
        switch (unit) {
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
            out += static_cast<char>(unit);
            continue;
        case '#':
        case '!':
            if (isKey && first)
                out += '\\';
            out += static_cast<char>(unit);
            continue;
        default:
            break;
        }
        if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0) || unit > 0xFF)
            appendUnicodeEscape(out, unit);
        else
            out += static_cast<char>(unit);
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

        // The logical line: a line ending in an odd number of backslashes goes on with the next one. Only the
        // natural line just taken is looked at (the line so far ends in an even number once its backslash is
        // dropped), so a long chain of continuations is read in linear time.
        std::string line(first);
        bool continues = endsWithContinuation(first);
        while (continues) {
            line.pop_back();
            if (pos >= bytes.size())
                break;
            const std::string_view next = dropLeadingBlanks(nextNaturalLine(bytes, pos));
            line += next;
            continues = endsWithContinuation(next);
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
    const auto fail = [&](const std::string &reason) {
        throw SettingsError("Cannot read the settings file " + path.u8string() + ": " + reason);
    };
    const auto tooLarge = [&] { fail("it is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB"); };
    platform::FileContents contents = platform::readRegularFile(path, kMaxFileSize);
    switch (contents.outcome) {
    case platform::FileContents::Outcome::Read:
        break;
    case platform::FileContents::Outcome::Failed:
        fail(platform::errorText(contents.error));
        break;
    case platform::FileContents::Outcome::Directory:
        fail("it is a directory");
        break;
    case platform::FileContents::Outcome::NotRegular:
        fail("it is not a regular file");
        break;
    case platform::FileContents::Outcome::TooLarge:
        tooLarge();
        break;
    }
    return parse(contents.bytes);
}

std::optional<std::string> PropertiesFile::value(const std::string &key) const {
    const auto found = m_index.find(key);
    if (found == m_index.end())
        return std::nullopt;
    return m_entries[found->second].second;
}

void PropertiesFile::set(const std::string &key, const std::string &value) {
    const auto [found, added] = m_index.try_emplace(key, m_entries.size());
    if (added)
        m_entries.emplace_back(key, value);
    else
        m_entries[found->second].second = value;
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

void PropertiesFile::save(const std::filesystem::path &path, Access access) const {
    // QSaveFile writes a temporary file beside the target and renames it over the target only at commit; it
    // refuses to replace an existing file that is not writable. In a folder where no new file can be made, a
    // writable file is written in place instead (not atomic, but the only way to save there). Unbuffered, so that
    // a short write is seen here: QSaveFile ignores a failed flush at commit and would rename a truncated file
    // into place.
#ifdef _WIN32
    QSaveFile file(QString::fromStdWString(path.wstring()));
#else
    QSaveFile file(QFile::decodeName(path.c_str()));
#endif
    file.setDirectWriteFallback(true);
    const std::string bytes = serialize();
    const auto fail = [&] {
        const std::string reason =
            file.error() == QFileDevice::NoError ? "not every byte was written" : file.errorString().toStdString();
        file.cancelWriting();
        throw SettingsError("Cannot write the settings file " + path.u8string() + ": " + reason);
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail();
    // The temporary file (or, written in place, the file itself) is made private while it is still empty.
    if (access == Access::OwnerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        fail();
    if (!file.commit())
        fail();
}
