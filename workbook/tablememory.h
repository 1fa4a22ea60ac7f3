// Memory for the rows of a table read from a sheet.
#pragma once

#include <memory_resource>

namespace xlsx {

// Hands out memory in order from large blocks and gives it back only all at once, when the table goes. Blocks of
// two megabytes or more are mapped whole and may be backed by huge pages: the rows of a sheet of 100,000 rows
// otherwise take ten thousand page faults, a third of the time of its read.
class TableMemory : public std::pmr::memory_resource {
public:
    TableMemory();
    ~TableMemory() override;
    TableMemory(const TableMemory &) = delete;
    TableMemory &operator=(const TableMemory &) = delete;

private:
    // The source of the blocks.
    class Blocks : public std::pmr::memory_resource {
    private:
        void *do_allocate(std::size_t bytes, std::size_t alignment) override;
        void do_deallocate(void *pointer, std::size_t bytes, std::size_t alignment) override;
        bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }
    };

    void *do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void *pointer, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }

    Blocks m_blocks;
    std::pmr::monotonic_buffer_resource m_pool;
};

} // namespace xlsx
