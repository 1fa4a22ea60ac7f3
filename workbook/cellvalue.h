// One cell of a sheet: empty, text, number, boolean, date-time, or a list (only in tables built for writing).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const DateTime &other) const;
};

class CellValue {
public:
    enum class Kind { Empty, Text, Number, Boolean, DateTime, List };

    CellValue() = default;
    CellValue(const CellValue &other);
    CellValue(CellValue &&other) noexcept = default;
    CellValue &operator=(const CellValue &other);
    CellValue &operator=(CellValue &&other) noexcept = default;
    ~CellValue() = default;
    static CellValue fromText(std::string text);
    // A text held once and referred to by every cell that shows it (the shared strings of a workbook); not null.
    static CellValue fromSharedText(std::shared_ptr<const std::string> text);
    // A text in memory that its table owns: the pointer shares the ownership of that memory. A copy holds a text of
    // its own, so that one cell kept from a table does not keep the table's memory.
    static CellValue fromTableText(std::shared_ptr<const char> text, std::size_t size);
    static CellValue fromNumber(double number);
    static CellValue fromBoolean(bool value);
    static CellValue fromDateTime(const DateTime &dateTime);
    static CellValue fromList(std::vector<CellValue> items);

    Kind kind() const;

    bool isEmpty() const { return kind() == Kind::Empty; }

    // Accessors for the held value; each requires the matching kind.
    std::string_view text() const;
    double number() const;
    bool boolean() const;
    const DateTime &dateTime() const;
    const std::vector<CellValue> &list() const;

    // The form used in request bodies and addresses: "nan" when empty, "True"/"False" for booleans,
    // whole numbers without a fraction, other numbers in their shortest round-trip form,
    // date-times as "YYYY-MM-DD HH:MM:SS", lists as compact JSON.
    std::string cellText() const;

    // True for the boolean false and for a number equal to zero.
    bool equalsFalse() const;

    bool operator==(const CellValue &other) const;
    bool operator!=(const CellValue &other) const { return !(*this == other); }

private:
    struct TableText {
        std::shared_ptr<const char> bytes;
        std::size_t size;

        bool operator==(const TableText &other) const;
    };
    // The order of the alternatives follows Kind; a shared text and a table's text come last and count as Text.
    std::variant<std::monostate, std::string, double, bool, DateTime, std::vector<CellValue>,
                 std::shared_ptr<const std::string>, TableText>
        m_value;
    static constexpr std::size_t sharedTextIndex = 6;
    static constexpr std::size_t tableTextIndex = 7;
};

// The plain decimal text of a number: whole numbers up to 2^53 without a fraction ("5", "-3"), others in the
// shortest form that reads back as the same double ("0.1", "2.5", "1e+20"); "nan", "inf", "-inf" otherwise.
std::string numberText(double value);
// "YYYY-MM-DD HH:MM:SS".
std::string dateTimeText(const DateTime &dateTime);
