// Tests of Ui_MainWindow's workbook members on a real window: readExcel fills excelDF, dfToExcel writes the file.
#include "app/ui_mainwindow.h"
#include "tests/support/testsupport.h"
#include "workbook/xlsxreader.h"

#include <QMainWindow>

#include <gtest/gtest.h>

namespace {

// Runs readExcel and dfToExcel on a real Ui_MainWindow while a scoped folder is the working
// directory, so bare file names resolve inside it. One test loads a sheet and then fails twice;
// the other writes a table and reads it back through readSheet.
TEST(UiWorkbookTest, ReadExcelFillsExcelDFAndEmptiesItOnFailure) {
    ScopedWorkDir dir;
    QMainWindow window;
    Ui_MainWindow ui(&window);
    copyFixture("workbook/libreoffice.xlsx", dir.path());

    ui.readExcel("libreoffice.xlsx", "CreateUser");
    ASSERT_TRUE(ui.excelDF.has_value());
    EXPECT_EQ(ui.excelDF->rowCount(), 2u);
    EXPECT_EQ(ui.excelDF->cell("Email", 1).cellText(), "eve@example.com");

    // Only the case of the sheet name differs. excelDF was filled just above, so the next check
    // shows that a failed read drops the earlier table.
    EXPECT_THROW(ui.readExcel("libreoffice.xlsx", "createuser"), WorkbookError);
    EXPECT_FALSE(ui.excelDF.has_value());
    EXPECT_THROW(ui.readExcel("missing.xlsx", "CreateUser"), WorkbookError);
    EXPECT_FALSE(ui.excelDF.has_value());
}

TEST(UiWorkbookTest, DfToExcelWritesTheTableUnderARelativeName) {
    ScopedWorkDir dir;
    QMainWindow window;
    Ui_MainWindow ui(&window);
    SheetTable table({"UserID", "Status", "Message"},
                     {{CellValue::fromText("u1"), CellValue::fromText("Success"), CellValue::fromText("Success")}});

    ui.dfToExcel(table, "Delete User Log.xlsx", "DeleteUser");
    SheetTable written = readSheet(dir.file("Delete User Log.xlsx").string(), "DeleteUser");
    EXPECT_EQ(written.columnNames(), table.columnNames());
    EXPECT_EQ(written.rows(), table.rows());
    // Missing parent folders are not created; the write fails with WorkbookError.
    EXPECT_THROW(ui.dfToExcel(table, "no/such/folder/x.xlsx", "DeleteUser"), WorkbookError);
}

} // namespace
