// Recognising a workbook saved with a password.
#include "workbook/encryptedworkbook.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Looks for the signature in the first chunk and then for the stream's name in all the bytes,
// reading on until it is found or the input ends.
bool isEncryptedWorkbook(const std::function<std::size_t(char *buffer, std::size_t capacity)> &read) {
    static const unsigned char signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::string name;
    for (char c : std::string_view("EncryptionInfo")) {
        name += c;
        name += '\0';
    }
    std::vector<char> buffer(1 << 16);
    std::size_t got = read(buffer.data(), buffer.size());
    if (got < sizeof signature || std::memcmp(buffer.data(), signature, sizeof signature) != 0)
        return false;
    std::string window;
    do {
        window.append(buffer.data(), got);
        if (window.find(name) != std::string::npos)
            return true;
        // Keeps the last 27 bytes, one less than the name takes in UTF-16, so that a name split
        // between two reads is still found.
        window.erase(0, window.size() - std::min(window.size(), name.size() - 1));
    } while ((got = read(buffer.data(), buffer.size())) > 0);
    return false;
}
