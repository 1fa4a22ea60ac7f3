// Loading and saving the form's remembered entries.
#include "settings/formsettings.h"

#include "settings/credentialstore.h"
#include "settings/propertiesfile.h"

#include <system_error>

namespace {

constexpr char kTrue[] = "True";
constexpr char kFalse[] = "False";

std::string textOf(const PropertiesFile &file, const char *key) {
    return file.value(key).value_or(std::string());
}

bool flagOf(const PropertiesFile &file, const char *key) {
    return file.value(key) == std::string(kTrue);
}

std::string secretOf(const PropertiesFile &file, CredentialStore &store, const char *key) {
    if (auto legacy = file.value(key))
        return *legacy;
    return store.read(key).value_or(std::string());
}

} // namespace

std::optional<FormSettings> loadFormSettings(const std::filesystem::path &file, CredentialStore &store) {
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored))
        return std::nullopt;
    const PropertiesFile saved = PropertiesFile::load(file);

    FormSettings form;
    form.url = textOf(saved, SettingsKey::url);
    form.token = secretOf(saved, store, SettingsKey::token);
    form.proxy = flagOf(saved, SettingsKey::proxy);
    if (form.proxy) {
        form.proxyHost = textOf(saved, SettingsKey::proxyHost);
        form.proxyPort = textOf(saved, SettingsKey::proxyPort);
        form.proxyCred = flagOf(saved, SettingsKey::proxyCred);
        if (form.proxyCred) {
            form.proxyUser = textOf(saved, SettingsKey::proxyUser);
            form.proxyPassword = secretOf(saved, store, SettingsKey::proxyPassword);
        }
    }
    return form;
}

void saveFormSettings(const FormSettings &form, const std::filesystem::path &file, CredentialStore &store) {
    PropertiesFile saved;
    saved.set(SettingsKey::url, form.url);
    saved.set(SettingsKey::proxy, form.proxy ? kTrue : kFalse);
    saved.set(SettingsKey::proxyHost, form.proxyHost);
    saved.set(SettingsKey::proxyPort, form.proxyPort);
    saved.set(SettingsKey::proxyCred, form.proxyCred ? kTrue : kFalse);
    saved.set(SettingsKey::proxyUser, form.proxyUser);
    saved.save(file);

    store.write(SettingsKey::token, form.token);
    store.write(SettingsKey::proxyPassword, form.proxyPassword);
}
