// Ui_MainWindow's workbook members: reading the input sheet into excelDF and writing a table as a workbook.
#include "app/ui_mainwindow.h"

#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

void Ui_MainWindow::readExcel(const std::string &path, const std::string &sheetName) {
    excelDF.reset();
    excelDF = readSheet(path, sheetName);
}

void Ui_MainWindow::dfToExcel(const SheetTable &inputDF, const std::string &excelfileName,
                              const std::string &sheetName) {
    writeSheet(inputDF, excelfileName, sheetName);
}
