// Recognising a workbook saved with a password, which is no zip archive.
#pragma once

#include <cstddef>
#include <functional>

// A workbook saved with a password is no zip archive but a compound file (CFB) with an "EncryptionInfo" stream;
// the signature and the stream's name in the directory (UTF-16) tell it. `read` fills a buffer, 0 at the end.
bool isEncryptedWorkbook(const std::function<std::size_t(char *buffer, std::size_t capacity)> &read);
