// Loading and saving the form's remembered entries.
#include "settings/formsettings.h"

#include "settings/credentialstore.h"
#include "settings/propertiesfile.h"
#include "settings/settingserror.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr char kTrue[] = "True";
constexpr char kFalse[] = "False";

std::string textOf(const PropertiesFile &file, const char *key) {
    return file.value(key).value_or(std::string());
}

bool flagOf(const PropertiesFile &file, const char *key) {
    return file.value(key) == std::string(kTrue);
}

std::string joinNames(const std::vector<std::string> &names) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            joined += i + 1 == names.size() ? " and " : ", ";
        joined += names[i];
    }
    return joined;
}

// Takes each secret from the file's older key or from the store, and remembers why the store could not be read.
class SecretSource {
public:
    SecretSource(const PropertiesFile &file, CredentialStore &store) : m_file(file), m_store(store) {}

    std::string secret(const char *key) {
        if (auto legacy = m_file.value(key))
            return *legacy;
        if (!m_errorText.empty()) {
            m_unread.emplace_back(key);
            return {};
        }
        const SecretLookup lookup = m_store.read(key);
        if (lookup.isFailed()) {
            m_errorText = lookup.errorText();
            m_unread.emplace_back(key);
        }
        return lookup.secret();
    }

    std::string failure() const {
        if (m_unread.empty())
            return {};
        return "Cannot read " + joinNames(m_unread) + " from the credential store: " + m_errorText;
    }

private:
    const PropertiesFile &m_file;
    CredentialStore &m_store;
    std::vector<std::string> m_unread;
    std::string m_errorText;
};

PropertiesFile sixKeys(const FormSettings &form) {
    PropertiesFile saved;
    saved.set(SettingsKey::url, form.url);
    saved.set(SettingsKey::proxy, form.proxy ? kTrue : kFalse);
    saved.set(SettingsKey::proxyHost, form.proxyHost);
    saved.set(SettingsKey::proxyPort, form.proxyPort);
    saved.set(SettingsKey::proxyCred, form.proxyCred ? kTrue : kFalse);
    saved.set(SettingsKey::proxyUser, form.proxyUser);
    return saved;
}

} // namespace

std::optional<LoadedSettings> loadFormSettings(const std::filesystem::path &file, CredentialStore &store) {
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored))
        return std::nullopt;
    const PropertiesFile saved = PropertiesFile::load(file);
    SecretSource secrets(saved, store);

    LoadedSettings loaded;
    FormSettings &form = loaded.form;
    form.url = textOf(saved, SettingsKey::url);
    form.token = secrets.secret(SettingsKey::token);
    form.proxy = flagOf(saved, SettingsKey::proxy);
    if (form.proxy) {
        form.proxyHost = textOf(saved, SettingsKey::proxyHost);
        form.proxyPort = textOf(saved, SettingsKey::proxyPort);
        form.proxyCred = flagOf(saved, SettingsKey::proxyCred);
        if (form.proxyCred) {
            form.proxyUser = textOf(saved, SettingsKey::proxyUser);
            form.proxyPassword = secrets.secret(SettingsKey::proxyPassword);
        }
    }
    loaded.storeFailure = secrets.failure();
    return loaded;
}

void saveFormSettings(const FormSettings &form, const std::filesystem::path &file, CredentialStore &store) {
    const std::pair<const char *, const std::string *> secrets[] = {{SettingsKey::token, &form.token},
                                                                    {SettingsKey::proxyPassword, &form.proxyPassword}};
    // Secrets an older file holds as keys, in their order there. One that the form no longer holds is stale: it
    // goes at once, so a store that refuses the new secret cannot bring the old one back at the next start. One
    // the form still holds stays until the store has taken it.
    std::vector<std::pair<std::string, std::string>> legacy;
    std::vector<std::string> stale;
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored)) {
        const PropertiesFile earlier = PropertiesFile::load(file);
        for (const auto &[key, value] : earlier.entries()) {
            for (const auto &secret : secrets) {
                if (key != secret.first)
                    continue;
                if (value == *secret.second)
                    legacy.emplace_back(key, value);
                else
                    stale.push_back(key);
            }
        }
    }
    const auto write = [&](const std::vector<std::pair<std::string, std::string>> &kept) {
        PropertiesFile saved = sixKeys(form);
        for (const auto &[key, value] : kept)
            saved.set(key, value);
        saved.save(file, kept.empty() ? PropertiesFile::Access::Default : PropertiesFile::Access::OwnerOnly);
    };
    write(legacy);

    std::vector<std::pair<std::string, std::string>> kept = legacy;
    std::optional<SettingsError> refused;
    for (const auto &secret : secrets) {
        const std::string entry = secret.first;
        try {
            store.write(entry, *secret.second);
        } catch (const SettingsError &error) {
            refused = error;
            break;
        }
        kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const auto &item) { return item.first == entry; }),
                   kept.end());
    }
    if (kept.size() != legacy.size())
        write(kept);
    if (refused) {
        std::string message = refused->what();
        std::vector<std::string> keptKeys;
        for (const auto &item : kept)
            keptKeys.push_back(item.first);
        if (!keptKeys.empty())
            message +=
                "; " + joinNames(keptKeys) + (keptKeys.size() == 1 ? " stays" : " stay") + " in the settings file";
        if (!stale.empty())
            message += "; the older " + joinNames(stale) + " in the settings file " +
                       (stale.size() == 1 ? "was" : "were") + " removed, as the form holds another";
        throw SettingsError(message);
    }
}
