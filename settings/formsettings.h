// The form's remembered entries and where they live: the settings file and the credential store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

class CredentialStore;

// The settings file, in the working directory.
inline constexpr char kSettingsFileName[] = "AdminCreds.properties";

namespace SettingsKey {
inline constexpr char url[] = "cloud.url";
inline constexpr char proxy[] = "cloud.proxy";
inline constexpr char proxyHost[] = "cloud.proxyHost";
inline constexpr char proxyPort[] = "cloud.proxyPort";
inline constexpr char proxyCred[] = "cloud.proxyCred";
inline constexpr char proxyUser[] = "cloud.proxyUser";
// The two secrets: entries of the credential store; older files may hold them as keys, which are read, never written.
inline constexpr char token[] = "cloud.token";
inline constexpr char proxyPassword[] = "cloud.ProxyPassword";
} // namespace SettingsKey

struct FormSettings {
    std::string url;
    std::string token;
    bool proxy = false;
    std::string proxyHost;
    std::string proxyPort;
    bool proxyCred = false;
    std::string proxyUser;
    std::string proxyPassword;
};

// The saved form, and a line for the console when the credential store could not be read (it was unreachable or
// locked, or a prompt was refused), naming the entries left empty and the store's error text. A store that merely
// lacks an entry gives an empty secret and no line.
struct LoadedSettings {
    FormSettings form;
    std::string storeFailure;
};

// Reads the saved form, or nothing when the file does not exist (the store is then not read). A flag is set only
// by the exact text "True"; the keys that depend on a clear flag are not read and stay empty. A secret comes from
// the file when it holds the key, else from the store; after one failed read the store is not asked again, so a
// locked store prompts once at most. Any other missing key gives empty text. Throws SettingsError when the file
// exists but cannot be read or is not a regular file.
std::optional<LoadedSettings> loadFormSettings(const std::filesystem::path &file, CredentialStore &store);

// Rewrites the file whole with the six keys, then stores the token and the proxy password (empty ones too).
// A secret that an older file still holds as a key stays in the file until the store has taken it, so a store
// that refuses loses nothing, and the file is then private to its owner; a key whose value the form no longer
// holds is dropped at once. The error says which keys the file keeps and which it dropped. Throws SettingsError
// at the first failure, and refuses to replace a file it cannot read, since that may hold such a secret.
void saveFormSettings(const FormSettings &form, const std::filesystem::path &file, CredentialStore &store);
