// Reading a written workbook back before it replaces its target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What one sheet should hold once written, to check the finished file against.
struct SheetCount {
    std::uint64_t rows = 0; // rows holding at least one cell
    std::uint64_t cells = 0;
};

// libxlsxwriter ignores failed writes to its temporary files (a full disk), so a workbook that it reports written
// may miss rows. Every part of the file is read back (libzip checks each one's CRC), and sheet N
// (xl/worksheets/sheetN.xml) must hold the rows and cells of sheets[N - 1], up to its closing tag. Gives why the file
// is not whole, or an empty text when it is.
std::string whyIncomplete(const std::string &file, const std::vector<SheetCount> &sheets);
