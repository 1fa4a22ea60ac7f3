// An exclusive lock on a lock file, taken without waiting, that holds the ID of the process holding it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class LockFile {
public:
    enum class Outcome {
        Held,       // this process holds it now, its ID written in
        Busy,       // another process holds it; `holder` is what that process wrote
        OpenFailed, // the file could not be opened or made; `error` says why
        LockFailed, // it could not be locked for another reason than a holder
        Replaced,   // it was removed or replaced while being taken: try again
    };

    LockFile() = default;
    LockFile(LockFile &&other) noexcept;
    LockFile &operator=(LockFile &&) = delete;
    LockFile(const LockFile &) = delete;
    // Removes the lock file while still holding it, so a process that opened it meanwhile sees it gone and tries
    // again, then lets it go.
    ~LockFile();

    Outcome tryLock(const std::string &path, std::string &holder, int &error);

private:
    void release();
    std::intptr_t m_handle = -1;
    std::string m_path;
};

} // namespace platform
