// A lock file held with LockFileEx, on Windows. The lock covers a byte range far past the ID, so that a process
// that finds it held can still read who holds it.
#include "platform/lockfile.h"

#include "platform/widetext.h"

#include <windows.h>

namespace platform {

namespace {

constexpr DWORD kLockedRangeStart = 0x40000000;

} // namespace

LockFile::LockFile(LockFile &&other) noexcept : m_handle(other.m_handle), m_path(std::move(other.m_path)) {
    other.m_handle = -1;
}

LockFile::~LockFile() {
    release();
}

void LockFile::release() {
    if (m_handle == -1)
        return;
    // Opened with FILE_SHARE_DELETE: the name goes now, the file when its last handle closes.
    DeleteFileW(widen(m_path).c_str());
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

LockFile::Outcome LockFile::tryLock(const std::string &path, std::string &holder, int &error) {
    release();
    const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = lastError();
        // A lock file whose holder removed it but still has it open cannot be opened, nor its attributes read,
        // until it is gone.
        if (error == -static_cast<int>(ERROR_ACCESS_DENIED) &&
            GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES)
            return Outcome::Replaced;
        return Outcome::OpenFailed;
    }
    OVERLAPPED range{};
    range.Offset = kLockedRangeStart;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        const DWORD reason = GetLastError();
        char pid[32] = {};
        DWORD n = 0;
        OVERLAPPED start{};
        const bool read = ReadFile(file, pid, sizeof pid - 1, &n, &start) != 0;
        CloseHandle(file);
        if (reason != ERROR_LOCK_VIOLATION && reason != ERROR_IO_PENDING) {
            error = -static_cast<int>(reason);
            return Outcome::LockFailed;
        }
        holder = read && n > 0 ? std::string(pid, n) : std::string();
        return Outcome::Busy;
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && SetEndOfFile(file)) {
        DWORD written = 0;
        WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    }
    m_handle = reinterpret_cast<std::intptr_t>(file);
    m_path = path;
    return Outcome::Held;
}

} // namespace platform
