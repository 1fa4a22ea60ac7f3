// Reads the test session's Secret Service with secret-tool, independently of the code under test.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace keyringtools_detail {
inline QStringList attributes(const std::string &entry) {
    return {QStringLiteral("server"), QStringLiteral("Tessaron Utility"), QStringLiteral("user"),
            QString::fromStdString(entry)};
}

inline QProcess &run(QProcess &process, const QStringList &arguments) {
    process.start(QStringLiteral("secret-tool"), arguments);
    process.waitForFinished(30000);
    return process;
}
} // namespace keyringtools_detail

// The secret stored under the entry of the group "Tessaron Utility", or nothing when there is none.
inline std::optional<std::string> keyringLookup(const std::string &entry) {
    QProcess process;
    keyringtools_detail::run(process, QStringList{QStringLiteral("lookup")} + keyringtools_detail::attributes(entry));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput().toStdString();
}

// How many items the keyring holds for the entry of the group "Tessaron Utility".
inline int keyringItemCount(const std::string &entry) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    keyringtools_detail::run(process, QStringList{QStringLiteral("search"), QStringLiteral("--all")} +
                                          keyringtools_detail::attributes(entry));
    const QByteArray output = "\n" + process.readAll();
    return static_cast<int>(output.count("\nattribute.user = "));
}
