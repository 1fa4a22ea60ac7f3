// Large blocks of memory from Windows' virtual memory (huge pages need a privilege users do not have).
#include "platform/memory.h"

#include <windows.h>

#include <new>

namespace platform {

void *allocateLargeBlock(std::size_t bytes) {
    void *block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void freeLargeBlock(void *block, std::size_t) {
    VirtualFree(block, 0, MEM_RELEASE);
}

} // namespace platform
