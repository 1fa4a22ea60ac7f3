// The credential store of the platform through QtKeychain (the Secret Service on Linux).
#include "settings/credentialstore.h"

#include "settings/settingserror.h"

#include <qt5keychain/keychain.h>

#include <QEventLoop>

namespace {

const QString kGroup = QStringLiteral("Tessaron Utility");

// Runs a job to its end in a local loop that takes no user input, so the form cannot change meanwhile.
void runToCompletion(QKeychain::Job &job) {
    job.setAutoDelete(false);
    // Without a reachable store the job must fail rather than put the secret in a plain-text file.
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

class KeychainStore : public CredentialStore {
public:
    SecretLookup read(const std::string &entry) override {
        QKeychain::ReadPasswordJob job(kGroup);
        job.setKey(QString::fromStdString(entry));
        runToCompletion(job);
        switch (job.error()) {
        case QKeychain::NoError:
            return SecretLookup::found(job.textData().toStdString());
        case QKeychain::EntryNotFound:
            return SecretLookup::notFound();
        default: {
            const QString reason = job.errorString();
            return SecretLookup::failed(reason.isEmpty() ? "error " + std::to_string(job.error())
                                                         : reason.toStdString());
        }
        }
    }

    void write(const std::string &entry, const std::string &secret) override {
        QKeychain::WritePasswordJob job(kGroup);
        job.setKey(QString::fromStdString(entry));
        job.setTextData(QString::fromStdString(secret));
        runToCompletion(job);
        if (job.error() != QKeychain::NoError)
            throw SettingsError("Cannot store " + entry +
                                " in the credential store: " + job.errorString().toStdString());
    }
};

} // namespace

std::unique_ptr<CredentialStore> makeSystemCredentialStore() {
    return std::make_unique<KeychainStore>();
}
