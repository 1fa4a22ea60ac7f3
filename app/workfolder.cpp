// The utility's working folder when it starts from a menu.
#include "app/workfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// Works in two stages joined by folder and notice: the first chooses the folder and makes it if
// needed, the second tries to enter it and otherwise falls back to the home folder, then to
// wherever the process already is. A problem does not end the function early, so a failed template
// copy still enters the folder and returns its notice.
std::string enterWorkFolder(const QString &documents, const QString &home, const QString &templateWorkbook) {
    QString notice;
    QString folder;
    if (home.isEmpty() && documents.isEmpty()) {
        notice = QStringLiteral("No home folder is known");
    } else {
        const QString base = !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : home;
        folder = QDir(base).filePath(QStringLiteral("Tessaron Utility"));
        const QFileInfo info(folder);
        if (!info.isDir()) {
            // exists() follows a link and is false for a dangling one, hence the separate
            // isSymLink() test.
            if (info.exists() || info.isSymLink()) {
                notice = QStringLiteral("The folder %1 cannot be made: something else of that name is in the way")
                             .arg(QDir::toNativeSeparators(folder));
            } else if (QDir().mkpath(folder)) {
                // Reached only for a folder made just now, so a template the user later deletes is
                // not put back.
                const QString copy = QDir(folder).filePath(QFileInfo(templateWorkbook).fileName());
                if (!QFile::copy(templateWorkbook, copy))
                    notice = QStringLiteral("The template workbook could not be copied to %1")
                                 .arg(QDir::toNativeSeparators(folder));
            } else {
                notice = QStringLiteral("The folder %1 cannot be made").arg(QDir::toNativeSeparators(folder));
            }
        }
    }
    if (!folder.isEmpty() && QFileInfo(folder).isDir() && QDir::setCurrent(folder))
        return notice.toStdString();
    // An earlier, more exact reason is kept.
    if (!folder.isEmpty() && notice.isEmpty())
        notice = QStringLiteral("The folder %1 cannot be opened").arg(QDir::toNativeSeparators(folder));
    if (!home.isEmpty() && QDir::setCurrent(home))
        notice += QStringLiteral(". The utility runs in the home folder %1").arg(QDir::toNativeSeparators(home));
    else
        notice += QStringLiteral(". The utility runs in %1").arg(QDir::toNativeSeparators(QDir::currentPath()));
    return notice.toStdString();
}
