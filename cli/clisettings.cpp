// Resolving the settings of one run: flags, environment, settings file, credential store, defaults.
#include "cli/clisettings.h"

#include "platform/environment.h"
#include "settings/credentialstore.h"
#include "settings/formsettings.h"
#include "settings/settingserror.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

namespace {

// Stands in for the store while the settings file is read, to learn which secrets the file itself lacks.
class AskedEntries : public CredentialStore {
public:
    // Answers every question with "not found" and notes the entry, so loading the file never
    // touches the real store and the noted names tell afterwards what the loader looked for
    // elsewhere.
    SecretLookup read(const std::string &entry) override {
        asked.push_back(entry);
        return SecretLookup::notFound();
    }
    // Makes an attempt to save a secret during loading fail loudly instead of being lost.
    void write(const std::string &entry, const std::string &) override {
        throw SettingsError("Cannot store " + entry + ": the settings are only read here");
    }
    // When this is true for a secret, resolveSettings does not take the loaded value as the file's
    // own and goes on to the real store.
    bool wasAsked(const std::string &entry) const {
        for (const std::string &name : asked)
            if (name == entry)
                return true;
        return false;
    }
    std::vector<std::string> asked;
};

Setting setting(std::string value, Source source, std::string origin) {
    return {std::move(value), source, std::move(origin)};
}

// Reads one line, at most kMaxSecretLineBytes before its line break: nothing longer is a secret, and reading on
// would hold whatever standard input brings.
std::string readSecretLine(std::istream &input, const std::string &what, const std::string &flag) {
    // Builds the error without throwing it, as two places below need it. The shift by 10 turns
    // bytes into KiB.
    const auto tooLong = [&] {
        return UsageError(flag + " was given, but the line read from standard input for the " + what +
                          " is longer than " + std::to_string(kMaxSecretLineBytes >> 10) + " KiB");
    };
    std::string line;
    // Stays true only if not a single character could be read. This tells the end of the input
    // from an empty line, which gets its own message further down.
    bool ended = true;
    // Reads one character at a time and stops at the line break, so the following line is left for
    // the next call: token and proxy password can come from the same input. A last line without a
    // line break is accepted too.
    for (char c; input.get(c);) {
        ended = false;
        if (c == '\n')
            break;
        if (line.size() > kMaxSecretLineBytes) // room for a "\r" before the line break
            throw tooLong();
        line.push_back(c);
    }
    if (ended)
        throw UsageError(flag + " was given, but standard input ended before the " + what);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // The loop lets one byte more than the limit through. If that byte was not the "\r" just
    // removed, the line is still too long here.
    if (line.size() > kMaxSecretLineBytes)
        throw tooLong();
    if (line.empty())
        throw UsageError(flag + " was given, but the line read from standard input for the " + what + " is empty");
    return line;
}

// Proxy credentials inside a proxy address would be shown as they are (config, --verbose), and from the command line
// or the environment every user of this machine can read them. The value itself is not repeated: it holds them.
void refuseProxyCredentials(const std::string &value, const std::string &origin) {
    if (value.find('@') != std::string::npos)
        throw UsageError(origin + " holds \"@\": proxy credentials do not belong in the proxy address, where they "
                                  "are shown and other users of this machine can read them. Give the user with "
                                  "--proxy-user (or cloud.proxyUser) and the password through "
                                  "TESSARON_PROXY_PASSWORD, --proxy-password-stdin or the credential store");
}

// A proxy given on the command line or in the environment: HOST:PORT, with no credentials in it.
void checkProxy(const std::string &value, const std::string &origin) {
    refuseProxyCredentials(value, origin);
    const auto colon = value.rfind(':');
    const std::string port = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    // At most five digits keeps the number small enough for std::stoul, which throws on values out
    // of range.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port)
        digits = digits && c >= '0' && c <= '9';
    // The digits test must come before std::stoul, which throws on empty or non-numeric text. A
    // colon at position 0 means that the host is missing. "proxy:70000" passes the digits test and
    // fails on the upper bound.
    if (colon == 0 || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
        throw UsageError(origin + " \"" + value + "\" is not HOST:PORT with a port from 1 to 65535");
}

// A number of jobs as given on the command line or in the environment: digits only, 1 to kMaxJobs.
void checkJobs(const std::string &value, const std::string &origin) {
    // The length is limited to two characters, so "08" is read as 8 while "008" is refused. If
    // kMaxJobs ever goes above 99, this limit has to grow with it.
    const bool digits =
        !value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos;
    // The number is converted only after the digits test, as std::stoul throws on other text. The
    // message shows at most the first 20 characters of a long value.
    if (!digits || std::stoul(value) < 1 || std::stoul(value) > kMaxJobs)
        throw UsageError(origin + " \"" + (value.size() > 20 ? value.substr(0, 20) + "..." : value) +
                         "\" is not a whole number from 1 to " + std::to_string(kMaxJobs));
}

} // namespace

// Converts without a check of its own: it relies on checkJobs having accepted whatever
// resolveSettings stored. An empty value, as in settings that were not resolved, gives the
// default.
std::size_t RunSettings::jobCount() const {
    return jobs.value.empty() ? kDefaultJobs : std::stoul(jobs.value);
}

ProxySettings RunSettings::proxySettings() const {
    ProxySettings form;
    if (proxy.value.empty())
        return form;
    const auto colon = proxy.value.rfind(':');
    form.enabled = true;
    form.host = proxy.value.substr(0, colon);
    form.port = colon == std::string::npos ? std::string() : proxy.value.substr(colon + 1);
    // The user alone decides whether credentials are used; the password may be empty.
    if (!proxyUser.value.empty()) {
        form.credentials = true;
        form.user = proxyUser.value;
        form.password = proxyPassword.value;
        // The credentials go in behind a scheme; a bare host is an HTTP proxy, as libcurl takes it anyway.
        if (form.host.find("//") == std::string::npos)
            form.host = "http://" + form.host;
    }
    return form;
}

// Takes the two secrets out through the platform call once and keeps them in a map; the returned
// function answers from it and looks up other names when asked. The map is shared because a
// std::function can be copied, and each copy must see the same secrets.
Environment takeSecretEnvironment() {
    auto secrets = std::make_shared<std::map<std::string, std::optional<std::string>>>();
    for (const char *name : {"TESSARON_TOKEN", "TESSARON_PROXY_PASSWORD"})
        (*secrets)[name] = platform::takeEnvironmentVariable(name);
    return [secrets](const char *name) -> std::optional<std::string> {
        // A secret that was not set has an entry too, holding no value, so the process environment
        // is not asked for it again.
        if (const auto taken = secrets->find(name); taken != secrets->end())
            return taken->second;
        const char *value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

// Fills each setting from the first source that has it and records that source for describeSource.
// The order of the steps matters: the settings file comes first because later steps fall back on
// it, and the proxy and its user come before the password, which depends on both. Unusable input
// is thrown as UsageError, while a failing store only adds a notice.
RunSettings resolveSettings(const CommandLineSettings &flags, const Environment &environment, std::istream &input,
                            CredentialStore *store) {
    RunSettings run;
    // An empty variable counts as not set, so an empty TESSARON_PROXY falls through to the
    // settings file. Only --no-proxy turns a proxy from the file off.
    const auto env = [&](const char *name) -> std::optional<std::string> {
        std::optional<std::string> value = environment(name);
        if (value && value->empty())
            return std::nullopt;
        return value;
    };

    // The settings file: named, or the window's own in the working folder if there is one.
    std::error_code ignored;
    // A file named by flag or variable must exist, or the run stops below. The default file is
    // optional: if it is not there, the value stays empty and nothing is loaded.
    if (flags.settingsFile) {
        run.settingsFile = setting(*flags.settingsFile, Source::Flag, "--settings");
    } else if (auto named = env("TESSARON_SETTINGS")) {
        run.settingsFile = setting(*named, Source::Environment, "TESSARON_SETTINGS");
    } else if (std::filesystem::exists(kSettingsFileName, ignored)) {
        run.settingsFile = setting(kSettingsFileName, Source::Default, {});
    }
    // Lives until the end of the function, because the token and password steps ask it which
    // secrets the file lacked.
    AskedEntries asked;
    FormSettings file;
    if (!run.settingsFile.value.empty()) {
        if (!std::filesystem::exists(std::filesystem::u8path(run.settingsFile.value), ignored))
            throw UsageError("The settings file " + run.settingsFile.value + " does not exist");
        // If the loader returns nothing, the form keeps its initial values. Its errors are passed
        // on as UsageError, the type used for the other input errors here.
        try {
            if (auto loaded = loadFormSettings(std::filesystem::u8path(run.settingsFile.value), asked))
                file = loaded->form;
        } catch (const SettingsError &error) {
            throw UsageError(error.what());
        }
    }
    const std::string fileName = run.settingsFile.value;
    const auto fromFile = [&](const std::string &value, const char *key) {
        return setting(value, Source::SettingsFile, fileName + " " + key);
    };

    if (flags.cloud)
        run.cloud = setting(*flags.cloud, Source::Flag, "--cloud");
    else if (auto value = env("TESSARON_CLOUD"))
        run.cloud = setting(*value, Source::Environment, "TESSARON_CLOUD");
    else if (!file.url.empty())
        run.cloud = fromFile(file.url, SettingsKey::url);

    if (flags.noProxy) {
        // An empty value with a source of its own: the variable and the file are not consulted,
        // and the password step below sees that no proxy is in use.
        run.proxy = setting({}, Source::Flag, "--no-proxy");
    } else if (flags.proxy) {
        checkProxy(*flags.proxy, "--proxy");
        run.proxy = setting(*flags.proxy, Source::Flag, "--proxy");
    } else if (auto value = env("TESSARON_PROXY")) {
        checkProxy(*value, "TESSARON_PROXY");
        run.proxy = setting(*value, Source::Environment, "TESSARON_PROXY");
    } else if (file.proxy) {
        // Host and port have separate keys in the file, so each is searched for "@" before they
        // are joined into the HOST:PORT form that proxySettings splits again.
        refuseProxyCredentials(file.proxyHost, "The settings file " + fileName + " " + SettingsKey::proxyHost);
        refuseProxyCredentials(file.proxyPort, "The settings file " + fileName + " " + SettingsKey::proxyPort);
        run.proxy = fromFile(file.proxyHost + ":" + file.proxyPort, SettingsKey::proxy);
    }

    if (flags.proxyUser)
        run.proxyUser = setting(*flags.proxyUser, Source::Flag, "--proxy-user");
    else if (auto value = env("TESSARON_PROXY_USER"))
        run.proxyUser = setting(*value, Source::Environment, "TESSARON_PROXY_USER");
    else if (file.proxyCred && !file.proxyUser.empty())
        run.proxyUser = fromFile(file.proxyUser, SettingsKey::proxyUser);

    // The store is asked last, once at most after it failed.
    bool storeUsable = store && !flags.noStore;
    // Returns nothing if the store is off, fails, lacks the entry or holds an empty secret, so the
    // caller simply goes without. A failure clears storeUsable, which this lambda captures by
    // reference: the next call returns at once, and the user gets one notice instead of two.
    const auto fromStore = [&](const char *entry) -> std::optional<Setting> {
        if (!storeUsable)
            return std::nullopt;
        const SecretLookup lookup = store->read(entry);
        if (lookup.isFailed()) {
            storeUsable = false;
            run.notices.push_back("The credential store could not be read (" + lookup.errorText() + "); it is skipped");
            return std::nullopt;
        }
        if (!lookup.isFound() || lookup.secret().empty())
            return std::nullopt;
        return setting(lookup.secret(), Source::CredentialStore, entry);
    };

    // Standard input gives the token first, then the proxy password.
    if (flags.tokenFromStdin)
        run.token = setting(readSecretLine(input, "token", "--token-stdin"), Source::StandardInput, "--token-stdin");
    else if (auto value = env("TESSARON_TOKEN"))
        run.token = setting(*value, Source::Environment, "TESSARON_TOKEN");
    else if (!asked.wasAsked(SettingsKey::token) && !file.token.empty())
        run.token = fromFile(file.token, SettingsKey::token);
    else if (auto stored = fromStore(SettingsKey::token))
        run.token = *stored;

    // Guards only the store: without a proxy and a user the password would go unused, so the store
    // is not asked for it. A password from the flag, the variable or the file is taken either way.
    const bool passwordNeeded = !run.proxy.value.empty() && !run.proxyUser.value.empty();
    if (flags.proxyPasswordFromStdin)
        run.proxyPassword = setting(readSecretLine(input, "proxy password", "--proxy-password-stdin"),
                                    Source::StandardInput, "--proxy-password-stdin");
    else if (auto value = env("TESSARON_PROXY_PASSWORD"))
        run.proxyPassword = setting(*value, Source::Environment, "TESSARON_PROXY_PASSWORD");
    else if (file.proxyCred && !asked.wasAsked(SettingsKey::proxyPassword) && !file.proxyPassword.empty())
        run.proxyPassword = fromFile(file.proxyPassword, SettingsKey::proxyPassword);
    else if (passwordNeeded)
        if (auto stored = fromStore(SettingsKey::proxyPassword))
            run.proxyPassword = *stored;

    if (flags.jobs) {
        // Checked before it is stored, since jobCount converts the text without looking at it
        // again.
        checkJobs(*flags.jobs, "--jobs");
        run.jobs = setting(*flags.jobs, Source::Flag, "--jobs");
    } else if (auto value = env("TESSARON_JOBS")) {
        checkJobs(*value, "TESSARON_JOBS");
        run.jobs = setting(*value, Source::Environment, "TESSARON_JOBS");
    } else {
        run.jobs = setting(std::to_string(kDefaultJobs), Source::Default, {});
    }

    run.errorLog = flags.errorLog ? setting(*flags.errorLog, Source::Flag, "--error-log")
                                  : setting("info.log", Source::Default, {});
    return run;
}

// What origin holds depends on the source: a flag, a variable, the file name with its key, or a
// store entry. A proxy from the environment reads "environment TESSARON_PROXY". Defaults have an
// empty origin and leave the switch for the plain "default" at the end.
std::string describeSource(const Setting &setting) {
    switch (setting.source) {
    case Source::Flag:
        return "flag " + setting.origin;
    case Source::StandardInput:
        return "standard input (" + setting.origin + ")";
    case Source::Environment:
        return "environment " + setting.origin;
    case Source::SettingsFile:
        return "settings file " + setting.origin;
    case Source::CredentialStore:
        return "credential store entry " + setting.origin;
    case Source::Default:
        break;
    }
    return "default";
}
