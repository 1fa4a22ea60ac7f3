// Memory for the rows of a table read from a sheet.
#pragma once

#include <memory>
#include <memory_resource>

namespace xlsx {

// Memory handed out in order from large blocks and given back only all at once, when the table goes. Blocks of two
// megabytes or more are mapped whole and may be backed by huge pages: the rows of a sheet of 100,000 rows otherwise
// take ten thousand page faults, a third of the time of its read.
std::shared_ptr<std::pmr::monotonic_buffer_resource> newTableMemory();

} // namespace xlsx
