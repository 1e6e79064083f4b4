// Pixel buffers for zelimg: from one huge page up aligned to huge pages and
// advised as such, so a fresh buffer's first touch costs few page faults, and
// reused by the jobs of a batch where their sizes allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelimg {

class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A buffer of at least `bytes`, or null when it cannot be allocated.
  std::uint8_t* Acquire(std::size_t bytes);
  // Hands a buffer back for the next job.
  void Release(std::uint8_t* buffer);
  // Bytes held by buffers that no job uses: memory a new buffer may take over.
  std::size_t IdleBytes() const;

 private:
  struct Block {
    std::uint8_t* data;
    std::size_t size;
    bool used;
  };
  std::vector<Block> blocks_;
};

// The memory the system could give this process now (MemAvailable), in bytes;
// the physical memory when that is unknown.
std::int64_t AvailableMemory();

}  // namespace zelimg
