// A sheet in memory: ordered column names and rows of cells, one per column.
#pragma once

#include "workbook/cellvalue.h"
#include "workbook/workbookerror.h"

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

class SheetTable {
public:
    // A row built by code takes ordinary memory; the rows of a table read from a sheet share the table's.
    using Row = std::pmr::vector<CellValue>;

    SheetTable() = default;
    // Throws WorkbookError when a row does not hold one value per column. sheetRows gives, for a table read from a
    // sheet, the 1-based sheet row of every row (rows without a value are skipped, so they need not follow on);
    // empty for a table built by code. Otherwise it must hold one rising number per row. memory, when given, is
    // where the rows were allocated, and lives as long as the table.
    SheetTable(std::vector<std::string> columnNames, std::vector<Row> rows, std::string sheetName = {},
               std::vector<std::size_t> sheetRows = {}, std::shared_ptr<std::pmr::memory_resource> memory = {});
    // A copy's rows take ordinary memory, and the copy leaves the original's alone. Assignment swaps, so that rows
    // never outlive the memory they are in.
    SheetTable(const SheetTable &other);
    SheetTable(SheetTable &&other) noexcept = default;
    SheetTable &operator=(SheetTable other) noexcept;
    ~SheetTable() = default;

    const std::string &sheetName() const { return m_sheetName; }
    const std::vector<std::string> &columnNames() const { return m_columnNames; }
    const std::vector<Row> &rows() const { return m_rows; }
    std::size_t rowCount() const { return m_rows.size(); }
    // The 1-based number of the sheet row that the row at this position came from; position + 2 (below the row
    // of column names) in a table built by code. Throws WorkbookError for a position out of range.
    std::size_t sheetRow(std::size_t row) const;

    bool hasColumn(const std::string &name) const;
    // Position of the column with exactly this name; throws WorkbookError naming the column and the sheet.
    std::size_t columnIndex(const std::string &name) const;
    // Throws WorkbookError for a missing column or a row position out of range.
    const CellValue &cell(const std::string &column, std::size_t row) const;

    // Replaces the column's values in place, or appends a new column after the last one.
    // Throws WorkbookError when values does not hold one value per row.
    void setColumn(const std::string &name, std::vector<CellValue> values);

private:
    // Declared first: it goes last.
    std::shared_ptr<std::pmr::memory_resource> m_memory;
    std::vector<std::string> m_columnNames;
    std::vector<Row> m_rows;
    std::string m_sheetName;
    std::vector<std::size_t> m_sheetRows;
};
