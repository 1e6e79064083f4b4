// Pixel buffers for zelimg: from one huge page up aligned to huge pages and
// advised as such, so a fresh buffer's first touch costs few page faults, and
// reused by the jobs of a batch where their sizes allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelimg {

// Whether buffers are advised to use huge pages: unless ZELIMGIO_HUGE_PAGES
// is 0, off or no.
bool HugePagesWanted();

class BufferPool {
 public:
  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A buffer of at least `bytes`, or null when it cannot be allocated.
  std::uint8_t* Acquire(std::size_t bytes);
  // Hands a buffer back for the next job.
  void Release(std::uint8_t* buffer);
  // Bytes held by buffers that no job uses: memory a new buffer may take over.
  std::size_t IdleBytes() const;
  // Bytes held by buffers in use.
  std::size_t UsedBytes() const;
  // Whether Acquire(bytes) would hand out an idle buffer, which costs no
  // new memory.
  bool CanReuse(std::size_t bytes) const;
  // The size of a new buffer for `bytes`, rounded up as Acquire allocates
  // it; 0 when no such size exists.
  static std::size_t NewSize(std::size_t bytes);
  // Frees the idle buffers, so that the next Acquire allocates anew.
  void DropIdle();
  // Large buffers put back on 4 KiB pages because huge ones cost more.
  int SmallPageBuffers() const { return smallPageBuffers_; }

 private:
  void Advise(std::uint8_t* data, std::size_t size);
  bool huge_;
  int smallPageBuffers_ = 0;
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

// The room left under the memory limits of this process's control groups
// (v2 memory.max, v1 memory.limit_in_bytes, at every level up to the root of
// the hierarchy): the limit less what is charged, reclaimable file cache not
// counted. INT64_MAX when no limit applies. Every path read starts with `root`.
std::int64_t CgroupMemoryRoom(const std::string& root = "");

// The processors a CPU quota of this process's control groups allows (v2
// cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, the least at any level),
// rounded up; INT64_MAX when none applies. Every path read starts with `root`.
std::int64_t CgroupCpuLimit(const std::string& root = "");

// The processors this process may run on: its affinity mask (taskset) and its
// control groups' CPU quota, at least 1. The default number of jobs.
int UsableProcessors();

// The variables that set the budget in bytes, the first one set counting:
// ZELIMGIO_MEMORY_BUDGET, and the name earlier versions read.
inline constexpr const char* kBudgetVariables[] = {"ZELIMGIO_MEMORY_BUDGET",
                                                   "ZELIMG_MEMORY_BUDGET"};

// The memory that one run's jobs may take together: the available memory
// lowered to the control groups' room, or the budget a variable sets. A
// value that is not a number of bytes from 1 up answers -1 with `problem`
// set to why, in words (the measured budget when `problem` is null).
std::int64_t MemoryBudget(std::string* problem = nullptr);

}  // namespace zelimg
