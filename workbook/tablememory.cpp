// Memory for the rows of a table read from a sheet.
#include "workbook/tablememory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace xlsx {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;
constexpr std::size_t firstBlock = std::size_t(256) << 10;

std::size_t mappedSize(std::size_t bytes) {
    return (bytes + hugePage - 1) / hugePage * hugePage;
}

// The source of the blocks; it holds nothing, so one serves every table.
class Blocks : public std::pmr::memory_resource {
private:
    void *do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes < hugePage)
            return ::operator new(bytes, std::align_val_t(alignment));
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

    void do_deallocate(void *pointer, std::size_t bytes, std::size_t alignment) override {
        if (bytes < hugePage)
            ::operator delete(pointer, std::align_val_t(alignment));
        else
            munmap(pointer, mappedSize(bytes));
    }

    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }
};

} // namespace

std::shared_ptr<std::pmr::monotonic_buffer_resource> newTableMemory() {
    static Blocks blocks;
    return std::make_shared<std::pmr::monotonic_buffer_resource>(firstBlock, &blocks);
}

} // namespace xlsx
