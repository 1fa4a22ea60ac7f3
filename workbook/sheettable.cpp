// Sheet tables.
#include "workbook/sheettable.h"

#include <algorithm>

// Keeps cells as rows that run parallel to the column names, and guards that shape: the
// constructor rejects a row of the wrong width and setColumn() a column of the wrong height, so a
// column's position can index any row. Names are turned into positions by a linear search, which
// cell() reaches through columnIndex(). Sheet row numbers are optional, and sheetRow() works them
// out when none are stored. Rows may lie in memory the table shares ownership of, so copying and
// assignment keep rows and memory matched.
SheetTable::SheetTable(std::vector<std::string> columnNames, std::vector<Row> rows, std::string sheetName,
                       std::vector<std::size_t> sheetRows, std::shared_ptr<std::pmr::memory_resource> memory)
    : m_memory(std::move(memory)), m_columnNames(std::move(columnNames)), m_rows(std::move(rows)),
      m_sheetName(std::move(sheetName)), m_sheetRows(std::move(sheetRows)) {
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].size() != m_columnNames.size())
            throw WorkbookError("Row " + std::to_string(i) + " holds " + std::to_string(m_rows[i].size()) +
                                " values but the table has " + std::to_string(m_columnNames.size()) + " columns");
    }
    if (m_sheetRows.empty())
        return;
    if (m_sheetRows.size() != m_rows.size())
        throw WorkbookError("The table has " + std::to_string(m_rows.size()) + " rows but " +
                            std::to_string(m_sheetRows.size()) + " sheet row numbers");
    for (std::size_t i = 0; i < m_sheetRows.size(); ++i) {
        // Row 1 is taken by the column names, so numbers start at 2. Gaps are fine but repeats are
        // not: 2, 5, 9 passes, while 2, 5, 5 throws at position 2.
        if (m_sheetRows[i] < 2 || (i > 0 && m_sheetRows[i] <= m_sheetRows[i - 1]))
            throw WorkbookError("Sheet row number " + std::to_string(m_sheetRows[i]) + " of row " + std::to_string(i) +
                                " does not follow on from the rows above it");
    }
}

// m_memory stays null: copying a pmr vector picks the default resource, not the source's.
SheetTable::SheetTable(const SheetTable &other)
    : m_columnNames(other.m_columnNames), m_rows(other.m_rows), m_sheetName(other.m_sheetName),
      m_sheetRows(other.m_sheetRows) {}

SheetTable &SheetTable::operator=(SheetTable other) noexcept {
    // The rows go before the memory they may be in: other's members go in reverse order when it does.
    std::swap(m_memory, other.m_memory);
    std::swap(m_columnNames, other.m_columnNames);
    // Swaps the outer vectors' buffers, so no cell moves and each row keeps its own allocator.
    std::swap(m_rows, other.m_rows);
    std::swap(m_sheetName, other.m_sheetName);
    std::swap(m_sheetRows, other.m_sheetRows);
    return *this;
}

std::size_t SheetTable::sheetRow(std::size_t row) const {
    if (row >= m_rows.size())
        throw WorkbookError("Row " + std::to_string(row) + " is out of range: the table has " +
                            std::to_string(m_rows.size()) + " rows");
    // Without stored numbers position 0 gives 2; with 2, 5, 9 stored, position 1 gives 5.
    return m_sheetRows.empty() ? row + 2 : m_sheetRows[row];
}

bool SheetTable::hasColumn(const std::string &name) const {
    return std::find(m_columnNames.begin(), m_columnNames.end(), name) != m_columnNames.end();
}

std::size_t SheetTable::columnIndex(const std::string &name) const {
    auto found = std::find(m_columnNames.begin(), m_columnNames.end(), name);
    if (found == m_columnNames.end()) {
        std::string where = m_sheetName.empty() ? "the table" : "sheet '" + m_sheetName + "'";
        throw WorkbookError("Column '" + name + "' not found in " + where);
    }
    return static_cast<std::size_t>(found - m_columnNames.begin());
}

const CellValue &SheetTable::cell(const std::string &column, std::size_t row) const {
    // The column is looked up first, so when both arguments are wrong the error names the column.
    std::size_t index = columnIndex(column);
    if (row >= m_rows.size())
        throw WorkbookError("Row " + std::to_string(row) + " is out of range: the table has " +
                            std::to_string(m_rows.size()) + " rows");
    return m_rows[row][index];
}

void SheetTable::setColumn(const std::string &name, std::vector<CellValue> values) {
    // Checked before anything changes, so a wrong count leaves the table as it was.
    if (values.size() != m_rows.size())
        throw WorkbookError("Column '" + name + "' gets " + std::to_string(values.size()) +
                            " values but the table has " + std::to_string(m_rows.size()) + " rows");
    // Searched here, not through columnIndex(), because a missing name means a new column, not an
    // error.
    auto found = std::find(m_columnNames.begin(), m_columnNames.end(), name);
    if (found != m_columnNames.end()) {
        std::size_t index = static_cast<std::size_t>(found - m_columnNames.begin());
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            m_rows[i][index] = std::move(values[i]);
        return;
    }
    m_columnNames.push_back(name);
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        // Columns get added a few at a time (a log's outcome): room for several, not twice the row, as the room
        // left behind stays taken while the table lives.
        Row &row = m_rows[i];
        // A full row of 6 cells gets room for at least 10, one of 20 for at least 30.
        if (row.size() == row.capacity())
            row.reserve(row.size() + std::max<std::size_t>(4, row.size() / 2));
        row.push_back(std::move(values[i]));
    }
}
