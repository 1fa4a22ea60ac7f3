// Reads the test session's Secret Service with secret-tool, independently of the code under test; on Windows the
// Credential Manager's generic credential "Tessaron Utility/<entry>", through the system's own call.
#pragma once

#ifdef _WIN32
#include "platform/credentials.h"

#include <optional>
#include <string>

inline std::optional<std::string> keyringLookup(const std::string &entry) {
    std::string secret;
    std::string error;
    if (platform::readCredential("Tessaron Utility/" + entry, secret, error) != platform::CredentialOutcome::Found)
        return std::nullopt;
    return secret;
}

// The Credential Manager holds one credential for a target name at most.
inline int keyringItemCount(const std::string &entry) {
    return keyringLookup(entry) ? 1 : 0;
}
#else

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
#endif
