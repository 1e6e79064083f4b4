/*
 * Task memory on the C heap, with one countdown shared by allocation and reallocation that makes
 * the next calls fail.
 */
#include <zelimgio/com.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> g_failNext{0};

bool ShouldFail() {
  int n = g_failNext.load();
  // A failed exchange reloads n, so racing threads use up each failure once.
  while (n > 0)
    if (g_failNext.compare_exchange_weak(n, n - 1)) return true;
  return false;
}
}  // namespace

#ifdef ZEL_TEST_HOOKS
ZEL_API void ZelTaskMemFailNext(int count) { g_failNext.store(count < 0 ? 0 : count); }
#endif

ZEL_API void* CoTaskMemAlloc(std::size_t size) {
  if (ShouldFail()) return nullptr;
  return std::malloc(size ? size : 1);
}

ZEL_API void* CoTaskMemRealloc(void* block, std::size_t size) {
  if (ShouldFail()) return nullptr;
  // Zero becomes one, since realloc to zero may free the block.
  return std::realloc(block, size ? size : 1);
}

ZEL_API void CoTaskMemFree(void* block) { std::free(block); }
