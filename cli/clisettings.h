// The settings of one run of tessaron, each with where it came from: flag, environment, settings file, credential
// store or default.
#pragma once

#include "service/requestlayer.h"

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class CredentialStore;

// Wrong use of the program: a missing or malformed setting, a secret where none belongs. Exit status 2.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string &message) : std::runtime_error(message) {}
};

enum class Source { Flag, StandardInput, Environment, SettingsFile, CredentialStore, Default };

struct Setting {
    std::string value;
    Source source = Source::Default;
    std::string origin; // the flag, variable, file key or store entry it came from
};

// What the command line says, before the environment, the settings file and the store are consulted.
struct CommandLineSettings {
    std::optional<std::string> settingsFile;
    std::optional<std::string> cloud;
    std::optional<std::string> proxy;
    bool noProxy = false;
    std::optional<std::string> proxyUser;
    bool tokenFromStdin = false;
    bool proxyPasswordFromStdin = false;
    bool noStore = false;
    std::optional<std::string> errorLog;
    std::optional<std::string> jobs; // --jobs, as typed
};

// The longest line --token-stdin and --proxy-password-stdin take, line break left aside.
inline constexpr std::size_t kMaxSecretLineBytes = std::size_t(64) << 10;

// How many requests a batch may have under way at once: the default and the range --jobs takes.
inline constexpr std::size_t kDefaultJobs = 4;
inline constexpr std::size_t kMaxJobs = 16;

struct RunSettings {
    Setting settingsFile; // empty: none
    Setting cloud;
    Setting proxy; // "HOST:PORT", empty: direct
    Setting proxyUser;
    Setting token;
    Setting proxyPassword;
    Setting errorLog;
    Setting jobs; // requests of a batch under way at once, 1 to kMaxJobs
    // Lines for standard error, e.g. that the credential store could not be read and was skipped.
    std::vector<std::string> notices;

    // The proxy as the request layer takes it.
    ProxySettings proxySettings() const;
    // The number that jobs holds.
    std::size_t jobCount() const;
};

using Environment = std::function<std::optional<std::string>(const char *name)>;

// The process's environment for resolveSettings, with TESSARON_TOKEN and TESSARON_PROXY_PASSWORD taken out of it at
// once: children inherit the environment, and the credential store's D-Bus autolaunch starts dbus-launch and a
// dbus-daemon that outlives this process. Call it before anything can start a child or another thread.
Environment takeSecretEnvironment();

// Resolves every setting: flags first, then the environment, then the settings file, then the credential store
// (secrets only), then the defaults. The store is asked only for a secret that nothing else gave, and not at all
// with noStore or when `store` is null; a store that cannot be read is skipped with one notice. Throws UsageError.
RunSettings resolveSettings(const CommandLineSettings &flags, const Environment &environment, std::istream &input,
                            CredentialStore *store);

// "flag --cloud", "environment TESSARON_TOKEN", "settings file ./AdminCreds.properties", "credential store", ...
std::string describeSource(const Setting &setting);
