// Large blocks of memory straight from the system, for the tables read from sheets.
#pragma once

#include <cstddef>

namespace platform {

// Blocks from this size up come from the system; smaller ones from the heap.
constexpr std::size_t kLargeBlock = std::size_t(2) << 20;

// A block of at least kLargeBlock bytes, on a huge page's boundary where the system has them; throws
// std::bad_alloc when there is no memory.
void *allocateLargeBlock(std::size_t bytes);
// Gives back a block of allocateLargeBlock with the size it was asked for.
void freeLargeBlock(void *block, std::size_t bytes);

} // namespace platform
