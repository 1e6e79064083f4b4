#include "tools/zelimg/buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelimg {

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}

BufferPool::~BufferPool() {
  for (const Block& b : blocks_) std::free(b.data);
}

std::uint8_t* BufferPool::Acquire(std::size_t bytes) {
  if (bytes == 0) bytes = 4;
  Block* best = nullptr;
  for (Block& b : blocks_)
    if (!b.used && b.size >= bytes && (!best || b.size < best->size)) best = &b;
  if (best) {
    best->used = true;
    return best->data;
  }
  // Idle buffers too small for this job would only hold memory: they go.
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (!it->used) {
      std::free(it->data);
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
  // A buffer under one huge page gains nothing from one, and its first touch
  // could wait for the kernel to compact memory for it (milliseconds).
  if (bytes < kHugePage) {
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (!data) return nullptr;
    blocks_.push_back({data, bytes, true});
    return data;
  }
  if (bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, size));
  if (!data) return nullptr;
  // Only advice: without transparent huge pages the buffer works the same.
  ::madvise(data, size, MADV_HUGEPAGE);
  blocks_.push_back({data, size, true});
  return data;
}

void BufferPool::Release(std::uint8_t* buffer) {
  for (Block& b : blocks_)
    if (b.data == buffer) b.used = false;
}

std::size_t BufferPool::IdleBytes() const {
  std::size_t idle = 0;
  for (const Block& b : blocks_)
    if (!b.used) idle += b.size;
  return idle;
}

std::int64_t AvailableMemory() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[128];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
    std::fclose(f);
    if (kib >= 0) return std::int64_t(kib) * 1024;
  }
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return INT64_MAX;
  return std::int64_t(pages) * std::int64_t(size);
}

}  // namespace zelimg
