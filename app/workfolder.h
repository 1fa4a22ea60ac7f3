// The utility's working folder when it starts from a menu: "Tessaron Utility" in the user's documents, made on the
// first start with the template workbook in it. The Linux menu launcher does the same before it starts the
// utility; the Windows Start-menu entry asks the utility itself with kWorkFolderArgument.
#pragma once

#include <QString>

#include <string>

// The argument of the Start-menu entry.
inline constexpr char kWorkFolderArgument[] = "--menu-start";

// Makes the folder (with a copy of the template when it is new) under the documents folder (the home folder when
// there is none) and makes it the current folder. Returns why it could not, as a notice for the status bar, or
// nothing; the utility then runs in the home folder or where it was started.
std::string enterWorkFolder(const QString &documents, const QString &home, const QString &templateWorkbook);
