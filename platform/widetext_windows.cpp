// UTF-8 to and from UTF-16 for the Windows bodies of the platform layer.
#include "platform/widetext.h"

#include <windows.h>

namespace platform {

std::wstring widen(const std::string &text) {
    // The conversion call rejects a length of 0, so the empty text is answered here.
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const std::wstring &text) {
    if (text.empty())
        return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

// To be called straight after the failed system call, since another API call in between may
// overwrite the thread's error code.
int lastError() {
    const DWORD error = GetLastError();
    // A code of 0 would come out as 0 and read as success, so a general failure stands in for it.
    // Access denied, code 5, gives -5.
    return error == 0 ? -static_cast<int>(ERROR_GEN_FAILURE) : -static_cast<int>(error);
}

} // namespace platform
