#pragma once

// Heap use as the benches that report memory read it.

#include <cstddef>

#include <malloc.h>

namespace bench {

/// Bytes the allocator has handed out, mapped blocks included.
inline std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace bench
