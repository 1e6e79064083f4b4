#include "tools/zelimg/buffers.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zelimg {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Buffers from this size up are checked for what their huge pages cost.
constexpr std::size_t kChecked = std::size_t(8) << 20;
constexpr std::size_t kSlice = std::size_t(4) << 20;

// Faults in [p, p + n) for writing; its nanoseconds.
double Populate(std::uint8_t* p, std::size_t n) {
  const auto start = std::chrono::steady_clock::now();
  if (::madvise(p, n, MADV_POPULATE_WRITE) != 0)  // before Linux 5.14: by hand
    for (std::size_t i = 0; i < n; i += 4096) static_cast<volatile std::uint8_t*>(p)[i] = 0;
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Nanoseconds per byte of faulting in 4 KiB pages, measured on the first
// buffer that needs it: the yardstick huge pages must beat.
double g_smallPageCost = -1;

}  // namespace

bool HugePagesWanted() {
  const char* v = std::getenv("ZELIMGIO_HUGE_PAGES");
  return !v ||
         !(std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "no") == 0);
}

BufferPool::BufferPool() : huge_(HugePagesWanted()) {}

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
  DropIdle();
  // A buffer under one huge page gains nothing from one, and its first touch
  // could wait for the kernel to compact memory for it (milliseconds).
  if (bytes < kHugePage) {
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (!data) return nullptr;
    blocks_.push_back({data, bytes, true});
    return data;
  }
  const std::size_t size = NewSize(bytes);
  if (size == 0) return nullptr;
  auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, size));
  if (!data) return nullptr;
  Advise(data, size);
  blocks_.push_back({data, size, true});
  return data;
}

// Huge pages pay where the kernel has them ready: a fresh buffer's first
// touch then costs a tenth of what 4 KiB pages cost. Where it must first make
// them (compacting memory, or a virtual machine's host backing memory that was
// handed back), each can cost more than its 512 small pages would. So the
// first slice of a large buffer is faulted in under the advice and timed
// against 4 KiB pages; where it cost more, the rest goes back to small pages.
// Only advice: without transparent huge pages the buffer works the same.
void BufferPool::Advise(std::uint8_t* data, std::size_t size) {
  if (!huge_) {
    ::madvise(data, size, MADV_NOHUGEPAGE);
    return;
  }
  ::madvise(data, size, MADV_HUGEPAGE);
  if (size < kChecked) return;
  if (g_smallPageCost < 0) {
    std::uint8_t* tail = data + size - kHugePage;
    ::madvise(tail, kHugePage, MADV_NOHUGEPAGE);
    g_smallPageCost = Populate(tail, kHugePage) / double(kHugePage);
    size -= kHugePage;
  }
  const double huge = Populate(data, kSlice);
  if (huge > g_smallPageCost * double(kSlice)) {
    ::madvise(data + kSlice, size - kSlice, MADV_NOHUGEPAGE);
    ++smallPageBuffers_;
  }
}

void BufferPool::Release(std::uint8_t* buffer) {
  for (Block& b : blocks_)
    if (b.data == buffer) b.used = false;
}

std::size_t BufferPool::UsedBytes() const {
  std::size_t used = 0;
  for (const Block& b : blocks_)
    if (b.used) used += b.size;
  return used;
}

bool BufferPool::CanReuse(std::size_t bytes) const {
  if (bytes == 0) bytes = 4;
  for (const Block& b : blocks_)
    if (!b.used && b.size >= bytes) return true;
  return false;
}

std::size_t BufferPool::NewSize(std::size_t bytes) {
  if (bytes == 0) bytes = 4;
  if (bytes < kHugePage) return bytes;
  if (bytes > SIZE_MAX - kHugePage) return 0;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

void BufferPool::DropIdle() {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (!it->used) {
      std::free(it->data);
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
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

namespace {

// The first number in a file, or -1 ("max" and the like).
std::int64_t NumberIn(const std::string& path) {
  std::ifstream in(path);
  long long n = -1;
  if (!(in >> n) || n < 0) return -1;
  return n;
}

// The value of `key` in a memory.stat file, or 0.
std::int64_t StatValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  long long n = 0;
  while (in >> name >> n)
    if (name == key) return n;
  return 0;
}

struct Hierarchy {
  std::string mount, mountRoot;  // where it is mounted, and which of its folders
  std::string group;             // this process's group in it
};

std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

bool HasWord(const std::string& list, const std::string& word) {
  for (const std::string& w : Fields(list, ','))
    if (w == word) return true;
  return false;
}

// The group's folder and each above it up to the hierarchy's root, nearest
// first. Inside a container the group may be given from a root above the
// mount's; a group whose folder has no `file` is read from the mount itself.
std::vector<std::string> Levels(const std::string& root, const Hierarchy& h, const char* file) {
  std::string group = h.group;
  if (h.mountRoot != "/" && group.rfind(h.mountRoot, 0) == 0) group.erase(0, h.mountRoot.size());
  const std::string base = root + h.mount;
  std::string dir = base + (group == "/" ? "" : group);
  if (std::ifstream(dir + file).fail()) dir = base;
  std::vector<std::string> levels{dir};
  while (dir.size() > base.size()) {
    dir.resize(dir.rfind('/'));
    levels.push_back(dir);
  }
  return levels;
}

// Room at each level from the process's group up to the hierarchy's root.
std::int64_t RoomIn(const std::string& root, const Hierarchy& h, bool v2) {
  std::int64_t room = INT64_MAX;
  for (const std::string& dir : Levels(root, h, v2 ? "/memory.max" : "/memory.limit_in_bytes")) {
    std::int64_t limit = NumberIn(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    // Version 1 says "no limit" with a number near 2^63.
    if (limit >= 0 && limit < (std::int64_t(1) << 62)) {
      std::int64_t used = NumberIn(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
      std::int64_t cache =
          StatValue(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
      if (used < 0) used = 0;
      std::int64_t charged = used > cache ? used - cache : 0;
      room = std::min(room, limit > charged ? limit - charged : 0);
    }
  }
  return room;
}

}  // namespace

namespace {

// This process's group in the v2 hierarchy and in the v1 hierarchy of
// `controller`, and where each is mounted.
void FindGroups(const std::string& root, const std::string& controller, Hierarchy* v2,
                Hierarchy* v1) {
  // Which group this process is in, per hierarchy: "0::/path" (v2) or
  // "N:memory,...:/path" (v1).
  std::ifstream groups(root + "/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) v2->group = path;
    if (HasWord(controllers, controller)) v1->group = path;
  }
  // Where the hierarchies are mounted: mount id, parent, device, root, mount
  // point, options, optional fields, "-", type, source, super options.
  std::ifstream mounts(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::vector<std::string> f = Fields(line, ' ');
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (type == "cgroup2" && v2->mount.empty()) {
      v2->mount = f[4];
      v2->mountRoot = f[3];
    } else if (type == "cgroup" && HasWord(dash[3], controller) && v1->mount.empty()) {
      v1->mount = f[4];
      v1->mountRoot = f[3];
    }
  }
}

// The processors a CPU quota allows at each level from the group up to the
// hierarchy's root (v2 cpu.max "QUOTA PERIOD", v1 cpu.cfs_quota_us and
// cpu.cfs_period_us), rounded up; INT64_MAX without a quota.
std::int64_t QuotaIn(const std::string& root, const Hierarchy& h, bool v2) {
  std::int64_t cpus = INT64_MAX;
  for (const std::string& dir : Levels(root, h, v2 ? "/cpu.max" : "/cpu.cfs_quota_us")) {
    std::int64_t quota = -1, period = -1;
    if (v2) {
      std::ifstream in(dir + "/cpu.max");
      long long q = 0, p = 0;
      if (in >> q >> p) quota = q, period = p;  // "max PERIOD" fails: no quota
    } else {
      quota = NumberIn(dir + "/cpu.cfs_quota_us");  // -1: none
      period = NumberIn(dir + "/cpu.cfs_period_us");
    }
    if (quota > 0 && period > 0) cpus = std::min(cpus, (quota + period - 1) / period);
  }
  return cpus;
}

}  // namespace

std::int64_t CgroupMemoryRoom(const std::string& root) {
  Hierarchy v2, v1;
  FindGroups(root, "memory", &v2, &v1);
  std::int64_t room = INT64_MAX;
  if (!v2.group.empty() && !v2.mount.empty()) room = std::min(room, RoomIn(root, v2, true));
  if (!v1.group.empty() && !v1.mount.empty()) room = std::min(room, RoomIn(root, v1, false));
  return room;
}

std::int64_t CgroupCpuLimit(const std::string& root) {
  Hierarchy v2, v1;
  FindGroups(root, "cpu", &v2, &v1);
  std::int64_t cpus = INT64_MAX;
  if (!v2.group.empty() && !v2.mount.empty()) cpus = std::min(cpus, QuotaIn(root, v2, true));
  if (!v1.group.empty() && !v1.mount.empty()) cpus = std::min(cpus, QuotaIn(root, v1, false));
  return cpus;
}

int UsableProcessors() {
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cpus = CPU_COUNT(&set);
  const std::int64_t quota = CgroupCpuLimit();
  if (quota < cpus) cpus = long(quota);
  return cpus > 0 ? int(cpus) : 1;
}

std::int64_t MemoryBudget(std::string* problem) {
  for (const char* name : kBudgetVariables) {
    const char* given = std::getenv(name);
    if (!given || !*given) continue;  // empty: as if unset
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(given, &end, 10);
    if (*given >= '0' && *given <= '9' && !*end && errno == 0 && n > 0) return n;
    if (!problem) break;
    *problem = std::string(name) + "='" + given +
               "': the budget needs a number of bytes from 1 to " + std::to_string(INT64_MAX);
    return -1;
  }
  return std::min(AvailableMemory(), CgroupMemoryRoom());
}

}  // namespace zelimg
