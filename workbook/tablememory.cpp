// Memory for the rows of a table read from a sheet.
#include "workbook/tablememory.h"

#include "platform/memory.h"

#include <new>

namespace xlsx {

namespace {

constexpr std::size_t firstBlock = std::size_t(256) << 10;

// The source of the blocks; it holds nothing, so one serves every table.
class Blocks : public std::pmr::memory_resource {
private:
    void *do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes < platform::kLargeBlock)
            return ::operator new(bytes, std::align_val_t(alignment));
        return platform::allocateLargeBlock(bytes);
    }

    void do_deallocate(void *pointer, std::size_t bytes, std::size_t alignment) override {
        if (bytes < platform::kLargeBlock)
            ::operator delete(pointer, std::align_val_t(alignment));
        else
            platform::freeLargeBlock(pointer, bytes);
    }

    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }
};

} // namespace

std::shared_ptr<std::pmr::monotonic_buffer_resource> newTableMemory() {
    static Blocks blocks;
    return std::make_shared<std::pmr::monotonic_buffer_resource>(firstBlock, &blocks);
}

} // namespace xlsx
