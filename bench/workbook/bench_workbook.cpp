// Times our xlsx reader and writer (laid out as a log workbook); also dumps a table for the plain libxlsxwriter
// program to write with the same layout.
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Most rows succeed; every tenth failed and every 25th was not sent, so the writer marks some Status cells.
SheetTable withOutcomeColumns(SheetTable table) {
    std::vector<CellValue> status;
    std::vector<CellValue> message;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const char *outcome = row % 25 == 7 ? "Not sent" : row % 10 == 3 ? "Failed" : "Success";
        status.push_back(CellValue::fromText(outcome));
        message.push_back(
            CellValue::fromText(row % 10 == 3 ? "Please check the details entered and try again" : outcome));
    }
    table.setColumn("Status", std::move(status));
    table.setColumn("Message", std::move(message));
    return table;
}

// One line per cell, row by row: "s" text, "n" number, "b" 0/1, "e" empty.
void dump(const SheetTable &table, const std::string &path) {
    std::ofstream out(path);
    out << table.rowCount() + 1 << ' ' << table.columnNames().size() << '\n';
    for (const std::string &name : table.columnNames())
        out << 's' << name << '\n';
    for (const SheetTable::Row &row : table.rows()) {
        for (const CellValue &cell : row) {
            switch (cell.kind()) {
            case CellValue::Kind::Text:
                out << 's' << cell.text() << '\n';
                break;
            case CellValue::Kind::Number:
                out << 'n' << cell.cellText() << '\n';
                break;
            case CellValue::Kind::Boolean:
                out << 'b' << (cell.boolean() ? 1 : 0) << '\n';
                break;
            default:
                out << "e\n";
                break;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s read|write|dump workbook.xlsx [output]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    auto start = std::chrono::steady_clock::now();
    SheetTable table = readSheet(argv[2], "CreateUser");
    double readSeconds = secondsSince(start);
    if (mode == "read") {
        std::printf("rows %zu columns %zu read %.3f s\n", table.rowCount(), table.columnNames().size(), readSeconds);
        return 0;
    }
    table = withOutcomeColumns(std::move(table));
    if (mode == "dump") {
        dump(table, argv[3]);
        return 0;
    }
    start = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();
    writeSheet(table, argv[3], "CreateUser", logWorkbookOptions());
    std::printf("rows %zu columns %zu write %.3f s (CPU %.3f s)\n", table.rowCount(), table.columnNames().size(),
                secondsSince(start), double(std::clock() - cpuStart) / CLOCKS_PER_SEC);
    return 0;
}
