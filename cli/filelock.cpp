// A lock on a file the run writes, held on a lock file beside it.
#include "cli/filelock.h"

#include "platform/files.h"
#include "platform/lockfile.h"

#include <filesystem>
#include <string>

// Guards a target file by locking a hidden sibling in the same directory, so "out/log.xlsx" is
// covered by "out/.log.xlsx.lock". The path is worked out here, then acquire() tries the platform
// lock on it and hands back either a TargetLock that owns the lock or nothing, with the reason put
// into words in `holder`.
std::string TargetLock::lockPath(const std::string &target) {
    const std::filesystem::path path = std::filesystem::u8path(target);
    return (path.parent_path() / std::filesystem::u8path("." + path.filename().u8string() + ".lock")).u8string();
}

std::optional<TargetLock> TargetLock::acquire(const std::string &target, std::string &holder, Refusal *refusal) {
    const std::string path = lockPath(target);
    Refusal unasked = Refusal::Held;
    Refusal &why = refusal ? *refusal : unasked;
    // Preset for the exits that leave it alone: open failed, lock failed, attempts used up. Busy
    // alone turns it into Held. It is also left at Unusable on success, so it means something only
    // when nothing is returned.
    why = Refusal::Unusable;
    // The holder removes the lock file when done; a file removed between open and lock is tried again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        platform::LockFile lock;
        std::string id;
        int error = 0;
        switch (lock.tryLock(path, id, error)) {
        case platform::LockFile::Outcome::Held:
            return TargetLock(std::move(lock));
        case platform::LockFile::Outcome::OpenFailed:
            holder = "the lock file " + path + " could not be opened: " + platform::errorText(error);
            return std::nullopt;
        case platform::LockFile::Outcome::LockFailed:
            holder = "the lock file " + path + " could not be locked: " + platform::errorText(error);
            return std::nullopt;
        case platform::LockFile::Outcome::Busy:
            // If the text is all blanks, find_last_not_of gives npos, and npos + 1 wraps to 0, so
            // everything is erased and "another process" is named.
            id.erase(id.find_last_not_of("\n ") + 1);
            holder = id.empty() ? "another process" : "process " + id;
            why = Refusal::Held;
            return std::nullopt;
        case platform::LockFile::Outcome::Replaced:
            break;
        }
    }
    holder = "the lock file " + path + " kept changing";
    return std::nullopt;
}
