// One cell of a sheet: empty, text, number, boolean, date-time, a list (only in tables built for writing), or a formula
// whose value was never saved (only in tables read from a sheet).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Why a formula cell without a saved value cannot be used.
inline constexpr const char kUnsavedFormulaReason[] =
    "a formula without a saved value: open the workbook in a spreadsheet program and save it";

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
    enum class Kind { Empty, Text, Number, Boolean, DateTime, List, UnsavedFormula };
    // A text of up to this many bytes is held in the cell itself; a longer one takes memory of its own.
    static constexpr std::size_t heldTextBytes = 22;

    CellValue() = default;
    CellValue(const CellValue &other);
    CellValue(CellValue &&other) noexcept = default;
    CellValue &operator=(const CellValue &other);
    CellValue &operator=(CellValue &&other) noexcept = default;
    ~CellValue() = default;
    static CellValue fromText(std::string_view text);
    // A text held once and referred to by every cell that shows it (the shared strings of a workbook); not null.
    static CellValue fromSharedText(std::shared_ptr<const std::string> text);
    // A text in memory that its table owns: the pointer shares the ownership of that memory. A copy holds a text of
    // its own, so that one cell kept from a table does not keep the table's memory.
    static CellValue fromTableText(std::shared_ptr<const char> text, std::size_t size);
    static CellValue fromNumber(double number);
    static CellValue fromBoolean(bool value);
    static CellValue fromDateTime(const DateTime &dateTime);
    static CellValue fromList(std::vector<CellValue> items);
    // A formula cell that holds no value: generators such as openpyxl write formulas so, and only a spreadsheet
    // program computes them. Its cell text is "nan" and it is written as an empty cell: such a cell must be refused
    // before its value is used.
    static CellValue unsavedFormula();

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
    // A text short enough to be held in the cell itself.
    struct InlineText {
        char bytes[heldTextBytes];
        unsigned char size;

        bool operator==(const InlineText &other) const;
    };
    // A longer text of the cell's own.
    struct HeapText {
        HeapText(std::string_view text);
        HeapText(const HeapText &other) : HeapText(other.view()) {}
        HeapText(HeapText &&other) noexcept = default;
        HeapText &operator=(const HeapText &other) { return *this = HeapText(other); }
        HeapText &operator=(HeapText &&other) noexcept = default;
        std::string_view view() const { return {bytes.get(), size}; }
        bool operator==(const HeapText &other) const { return view() == other.view(); }

        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    struct TableText {
        std::shared_ptr<const char> bytes;
        std::size_t size;

        bool operator==(const TableText &other) const;
    };
    struct NoSavedValue {
        bool operator==(const NoSavedValue &) const { return true; }
    };
    // The order of the alternatives follows Kind; the texts held elsewhere come last and count as Text. Every
    // alternative takes at most 24 bytes, so that a cell takes 32.
    std::variant<std::monostate, InlineText, double, bool, DateTime, std::vector<CellValue>, NoSavedValue,
                 std::shared_ptr<const std::string>, TableText, HeapText>
        m_value;
    static constexpr std::size_t sharedTextIndex = 7;
    static constexpr std::size_t tableTextIndex = 8;
    static constexpr std::size_t heapTextIndex = 9;
};

// The plain decimal text of a number: whole numbers up to 2^53 without a fraction ("5", "-3"), others in the
// shortest form that reads back as the same double ("0.1", "2.5", "1e+20"); "nan", "inf", "-inf" otherwise.
std::string numberText(double value);
// "YYYY-MM-DD HH:MM:SS".
std::string dateTimeText(const DateTime &dateTime);
