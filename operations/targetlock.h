// A lock on a file the run writes (a log workbook, an export), so that two runs, of the window or of tessaron, never
// write it at once: a lock file beside it, ".NAME.lock", held with flock (LockFileEx on Windows) and holding the
// process ID of the holder.
#pragma once

#include "platform/lockfile.h"

class Reporter;
struct Outcome;

#include <optional>
#include <string>

class TargetLock {
public:
    // Why no lock was taken: another run holds it, or the lock file could not be made or locked at all.
    enum class Refusal { Held, Unusable };
    // Takes the lock for the target, or returns nothing and sets `holder` to a description of who holds it
    // ("process 4711"), or of why the lock file could not be made; `refusal`, when given, tells which.
    static std::optional<TargetLock> acquire(const std::string &target, std::string &holder,
                                             Refusal *refusal = nullptr);

    TargetLock(TargetLock &&other) noexcept = default;
    TargetLock &operator=(TargetLock &&) = delete;
    TargetLock(const TargetLock &) = delete;
    // Removes the lock file while still holding it, then lets it go.
    ~TargetLock() = default;

    // The lock file's path.
    static std::string lockPath(const std::string &target);

private:
    explicit TargetLock(platform::LockFile lock) : m_lock(std::move(lock)) {}
    platform::LockFile m_lock;
};

// Takes the lock for a file an operation writes, or returns nothing with the sentence that refuses the operation:
// "Create User Log.xlsx is being written by process 4711; nothing was done. Try again when it has finished.", or
// why the lock could not be taken.
std::optional<TargetLock> lockForWriting(const std::string &target, std::string &refusal);
// The same for a front end that reports through its reporter: refused, the console says why, the error log keeps
// it, and `outcome` ends as a failure with the refusal as its message.
std::optional<TargetLock> lockForOperation(const std::string &target, Reporter &reporter, Outcome &outcome);
