// A lock on a file the run writes, held on a lock file beside it.
#include "operations/targetlock.h"

#include "operations/operationerror.h"
#include "operations/outcome.h"
#include "operations/ports.h"
#include "platform/files.h"
#include "platform/lockfile.h"

#include <filesystem>
#include <string>

// Derives a lock file path from a target, tries to lock it and words a failure for the caller.
// lockForOperation calls lockForWriting, which calls acquire; an empty optional travels back up
// while the holder phrase becomes a full sentence, then console, error log and outcome entries.
// The lock lasts only as long as the returned TargetLock, so callers must keep it until writing
// ends. For "logs/a.xlsx" the lock file is "logs/.a.xlsx.lock".
std::string TargetLock::lockPath(const std::string &target) {
    const std::filesystem::path path = std::filesystem::u8path(target);
    return (path.parent_path() / std::filesystem::u8path("." + path.filename().u8string() + ".lock")).u8string();
}

std::optional<TargetLock> TargetLock::acquire(const std::string &target, std::string &holder, Refusal *refusal) {
    const std::string path = lockPath(target);
    Refusal unasked = Refusal::Held;
    Refusal &why = refusal ? *refusal : unasked;
    // Set up front for the open, lock and retry failures; only Busy changes it to Held.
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
            // "4711\n" becomes "4711". With nothing but blanks, npos + 1 wraps to 0 and the whole
            // text goes, giving "another process".
            id.erase(id.find_last_not_of("\n ") + 1);
            holder = id.empty() ? "another process" : "process " + id;
            why = Refusal::Held;
            return std::nullopt;
        case platform::LockFile::Outcome::Replaced:
            // Leaves only the switch, so the loop tries again with a fresh LockFile.
            break;
        }
    }
    holder = "the lock file " + path + " kept changing";
    return std::nullopt;
}

std::optional<TargetLock> lockForWriting(const std::string &target, std::string &refusal) {
    std::string holder;
    TargetLock::Refusal why = TargetLock::Refusal::Held;
    std::optional<TargetLock> lock = TargetLock::acquire(target, holder, &why);
    // `holder` is a noun phrase when Held but a whole clause otherwise, so each case needs its own
    // sentence.
    if (!lock)
        refusal =
            why == TargetLock::Refusal::Held
                ? target + " is being written by " + holder + "; nothing was done. Try again when it has finished."
                : target + " cannot be written: " + holder + ". Nothing was sent or written.";
    return lock;
}

std::optional<TargetLock> lockForOperation(const std::string &target, Reporter &reporter, Outcome &outcome) {
    std::string refusal;
    std::optional<TargetLock> lock = lockForWriting(target, refusal);
    // On success `outcome` stays untouched.
    if (!lock) {
        reporter.console(refusal);
        // The error log keeps the refusal too, as it keeps every failure of an operation.
        reporter.errorRecord(OperationError(refusal));
        outcome.ending = Ending::Failed;
        outcome.message = refusal;
    }
    return lock;
}
