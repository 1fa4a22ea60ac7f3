// Cell values and their texts.
#include "workbook/cellvalue.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// Builds cell values, hands out what they hold, and turns them into text or JSON. The factory
// functions store an alternative of the variant m_value, kind() folds the different ways of
// holding a text into one kind, and the accessors expect a caller that knows the kind. cellText()
// formats by kind; for a list it joins plain texts itself or goes through toJson(), which in turn
// calls cellText() for date-times and non-finite numbers. Equality looks at the content of texts,
// wherever their bytes are held.
bool DateTime::operator==(const DateTime &other) const {
    return year == other.year && month == other.month && day == other.day && hour == other.hour &&
           minute == other.minute && second == other.second;
}

// A new alternative that makes the variant larger stops the build here instead of quietly adding
// to the memory of each cell.
static_assert(sizeof(CellValue) <= 32, "a sheet of a million cells holds a million of them");

// Only the first `size` bytes count. There is no terminator, as a text of 22 bytes fills the
// array.
bool CellValue::InlineText::operator==(const InlineText &other) const {
    return std::string_view(bytes, size) == std::string_view(other.bytes, other.size);
}

CellValue::HeapText::HeapText(std::string_view text) : bytes(new char[text.size()]), size(text.size()) {
    std::memcpy(bytes.get(), text.data(), text.size());
}

CellValue CellValue::fromText(std::string_view text) {
    CellValue value;
    // A text of 22 bytes still fits in the cell, one of 23 goes to the heap. The limit also keeps
    // the size within an unsigned char.
    if (text.size() <= heldTextBytes) {
        InlineText &held = value.m_value.emplace<InlineText>();
        std::memcpy(held.bytes, text.data(), text.size());
        held.size = static_cast<unsigned char>(text.size());
    } else {
        value.m_value.emplace<HeapText>(text);
    }
    return value;
}

CellValue CellValue::fromSharedText(std::shared_ptr<const std::string> text) {
    CellValue value;
    value.m_value = std::move(text);
    return value;
}

CellValue CellValue::fromTableText(std::shared_ptr<const char> text, std::size_t size) {
    CellValue value;
    value.m_value = TableText{std::move(text), size};
    return value;
}

bool CellValue::TableText::operator==(const TableText &other) const {
    return std::string_view(bytes.get(), size) == std::string_view(other.bytes.get(), other.size);
}

CellValue::CellValue(const CellValue &other) {
    // A plain copy of a table text would share the ownership of the table's memory, so fromText()
    // gives the copy bytes of its own, in the cell or on the heap. A shared text just gains a
    // reference, and a list copies its items through this same constructor.
    if (other.m_value.index() == tableTextIndex)
        *this = fromText(other.text());
    else
        m_value = other.m_value;
}

CellValue &CellValue::operator=(const CellValue &other) {
    // The copy is finished before this cell changes, so a failed allocation leaves the old value
    // in place, and `other` may even be an item of this cell's own list.
    if (this != &other)
        *this = CellValue(other);
    return *this;
}

CellValue CellValue::fromNumber(double number) {
    CellValue value;
    value.m_value = number;
    return value;
}

CellValue CellValue::fromBoolean(bool flag) {
    CellValue value;
    value.m_value = flag;
    return value;
}

CellValue CellValue::fromDateTime(const DateTime &dateTime) {
    CellValue value;
    value.m_value = dateTime;
    return value;
}

CellValue CellValue::fromList(std::vector<CellValue> items) {
    CellValue value;
    value.m_value = std::move(items);
    return value;
}

CellValue CellValue::unsavedFormula() {
    CellValue value;
    value.m_value = NoSavedValue{};
    return value;
}

CellValue::Kind CellValue::kind() const {
    // Indexes 0 to 6 of the variant equal the values of Kind, so a cast is enough; 7 to 9 are the
    // texts held elsewhere. A change to the order of either must be made in both.
    return m_value.index() >= sharedTextIndex ? Kind::Text : static_cast<Kind>(m_value.index());
}

// The view points into the cell itself or into memory it owns or shares, so it must not be used
// after the cell is changed, moved or destroyed.
std::string_view CellValue::text() const {
    switch (m_value.index()) {
    case sharedTextIndex:
        return *std::get<sharedTextIndex>(m_value);
    case tableTextIndex: {
        const TableText &text = std::get<tableTextIndex>(m_value);
        return {text.bytes.get(), text.size};
    }
    case heapTextIndex:
        return std::get<heapTextIndex>(m_value).view();
    // Inline text ends up here, and so does a cell that holds no text, for which std::get throws
    // std::bad_variant_access.
    default: {
        const InlineText &text = std::get<InlineText>(m_value);
        return {text.bytes, text.size};
    }
    }
}

double CellValue::number() const {
    return std::get<double>(m_value);
}

bool CellValue::boolean() const {
    return std::get<bool>(m_value);
}

const DateTime &CellValue::dateTime() const {
    return std::get<DateTime>(m_value);
}

const std::vector<CellValue> &CellValue::list() const {
    return std::get<std::vector<CellValue>>(m_value);
}

namespace {

// Integers up to 2^53 are exact in a double, so they print as plain digits.
constexpr double largestExactInteger = 9007199254740992.0;

bool isWholeNumber(double value) {
    // Callers cast to long long after this test, so the range matters: 1e300 has no fraction
    // either, but would overflow the cast.
    return std::isfinite(value) && std::fabs(value) <= largestExactInteger && std::trunc(value) == value;
}

nlohmann::ordered_json toJson(const CellValue &value) {
    switch (value.kind()) {
    case CellValue::Kind::Empty:
    case CellValue::Kind::UnsavedFormula:
        return nullptr;
    case CellValue::Kind::Text:
        return std::string(value.text());
    case CellValue::Kind::Number:
        if (isWholeNumber(value.number()))
            return static_cast<long long>(value.number());
        // JSON has no form for these and the library would write null, so they become the strings
        // "nan", "inf" and "-inf".
        if (!std::isfinite(value.number()))
            return value.cellText();
        return value.number();
    case CellValue::Kind::Boolean:
        return value.boolean();
    case CellValue::Kind::DateTime:
        return value.cellText();
    case CellValue::Kind::List: {
        auto array = nlohmann::ordered_json::array();
        for (const CellValue &item : value.list())
            array.push_back(toJson(item));
        return array;
    }
    }
    return nullptr;
}

// Printable ASCII without quote or backslash: a JSON string of it is the text in quotes.
bool isPlainJsonText(std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and caught by the first test;
        // where it is unsigned, the second one catches them.
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return false;
    }
    return true;
}

} // namespace

std::string numberText(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // Negative zero passes as whole too and prints as "0", since the cast drops its sign.
    if (isWholeNumber(value)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
        return buffer;
    }
    // Shortest text that reads back as the same double, as std::to_chars picks it.
    char buffer[64];
    // to_chars writes no terminator; result.ptr marks the end of the text.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string dateTimeText(const DateTime &dt) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                  dt.second);
    return buffer;
}

std::string CellValue::cellText() const {
    switch (kind()) {
    case Kind::Empty:
    case Kind::UnsavedFormula:
        return "nan";
    case Kind::Text:
        return std::string(text());
    case Kind::Number:
        return numberText(number());
    case Kind::Boolean:
        return boolean() ? "True" : "False";
    case Kind::DateTime:
        return dateTimeText(dateTime());
    case Kind::List: {
        // Most lists hold plain texts (role names, group names), which JSON takes as they are.
        std::string plain = "[";
        for (const CellValue &item : list()) {
            // One item that is not plain text sends the whole list through toJson(). The emptied
            // string is the sign for that, as it otherwise holds at least the bracket.
            if (item.kind() != Kind::Text || !isPlainJsonText(item.text())) {
                plain.clear();
                break;
            }
            // A size of 1 means that only the bracket is there, so no comma is due: a and b give
            // ["a","b"], and an empty list gives [].
            if (plain.size() > 1)
                plain.push_back(',');
            plain.push_back('"');
            plain.append(item.text());
            plain.push_back('"');
        }
        if (!plain.empty())
            return plain + ']';
        // Texts of any origin reach here; ill-formed UTF-8 becomes U+FFFD rather than a failure.
        return toJson(*this).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    }
    return {};
}

bool CellValue::equalsFalse() const {
    // Texts are not interpreted: "False" or "0" as text gives false here, as does an empty cell.
    if (kind() == Kind::Boolean)
        return !boolean();
    if (kind() == Kind::Number)
        return number() == 0.0;
    return false;
}

bool CellValue::operator==(const CellValue &other) const {
    // Variant equality takes different alternatives as unequal, yet the same text may be inline,
    // on the heap, shared or in a table. Other kinds must match in kind and value: 1 differs from
    // true, and NaN differs even from itself.
    if (kind() == Kind::Text && other.kind() == Kind::Text)
        return text() == other.text();
    return m_value == other.m_value;
}
