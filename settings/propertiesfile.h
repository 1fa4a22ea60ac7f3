// A properties file (ISO 8859-1 text with backslash escapes) read into and written from UTF-8 keys and values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class PropertiesFile {
public:
    // Reads the whole format: "=", ":" or white space between key and value, "#" and "!" comment lines,
    // backslash escapes (\uXXXX with surrogate pairs), continuation lines; the last of a repeated key wins.
    static PropertiesFile parse(std::string_view bytes);
    // Reads a regular file of at most 16 MiB; throws SettingsError for anything else (a FIFO, a device, a
    // directory) or when it cannot be read, without waiting on a FIFO.
    static PropertiesFile load(const std::filesystem::path &path);

    std::optional<std::string> value(const std::string &key) const;
    bool contains(const std::string &key) const { return value(key).has_value(); }
    // Replaces the value of a key in its place, or adds the key at the end.
    void set(const std::string &key, const std::string &value);
    const std::vector<std::pair<std::string, std::string>> &entries() const { return m_entries; }

    // One "key=value" line per entry with the platform's line end, in ISO 8859-1, escaped only where a
    // character would otherwise be misread or lost, so that every key and value reads back exactly.
    std::string serialize() const;
    // Replaces the file atomically (a temporary file beside it, renamed over it), or writes it in place when the
    // folder takes no new file but the file may be written; throws SettingsError when it cannot, leaving an
    // earlier file as it was (except that a write in place that fails part-way leaves it cut short). A private
    // file is readable and writable by its owner only, from before its first byte is written.
    enum class Access { Default, OwnerOnly };
    void save(const std::filesystem::path &path, Access access = Access::Default) const;

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
    // Each key's place in m_entries, so that a file of many keys reads in linear time.
    std::unordered_map<std::string, size_t> m_index;
};
