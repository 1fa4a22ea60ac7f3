// The exception type of the settings store.
#pragma once

#include <stdexcept>
#include <string>

// A settings file or credential-store entry that cannot be read or written; the message holds no secret.
class SettingsError : public std::runtime_error {
public:
    explicit SettingsError(const std::string &message) : std::runtime_error(message) {}
};
