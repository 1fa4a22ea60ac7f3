// Fuzzes the journal reader: any bytes as a journal are read or refused with OperationError, never anything else;
// what is read stays within its row count.
#include "operations/journal.h"
#include "operations/operationerror.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string folder = [] {
        char pattern[] = "/tmp/fuzz-journal-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    const std::string path = folder + "/.Delete User Log.xlsx.journal";
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    ::chmod(path.c_str(), 0600);
    try {
        const PendingJournal journal = readJournal(path);
        if (journal.states.size() != journal.identity.rows ||
            journal.succeeded + journal.failed + journal.sentWithoutAnswer + journal.notSent != journal.identity.rows)
            std::abort();
    } catch (const OperationError &) {
    }
    std::remove(path.c_str());
    return 0;
}
