// Large blocks of memory mapped from a POSIX system, trimmed to start on a huge page's boundary.
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace platform {

namespace {

constexpr std::size_t hugePage = kLargeBlock;

std::size_t mappedSize(std::size_t bytes) {
    return (bytes + hugePage - 1) / hugePage * hugePage;
}

} // namespace

void *allocateLargeBlock(std::size_t bytes) {
    // Mapped with a huge page's worth to spare, then trimmed to start on a huge page's boundary.
    const std::size_t size = mappedSize(bytes);
    if (size < bytes || size + hugePage < size)
        throw std::bad_alloc();
    void *mapped = mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    auto *start = static_cast<char *>(mapped);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (hugePage - address % hugePage) % hugePage;
    if (lead > 0)
        munmap(start, lead);
    munmap(start + lead + size, hugePage - lead);
    // Only advice: where the system has no huge pages to give, the block works as it is.
    madvise(start + lead, size, MADV_HUGEPAGE);
    return start + lead;
}

void freeLargeBlock(void *block, std::size_t bytes) {
    munmap(block, mappedSize(bytes));
}

} // namespace platform
