/*
 * Keeps the count in a function-local static, usable even during static initialisation.
 */
#include "framework/module_lock.h"

namespace zel {

std::atomic<std::int32_t>& ModuleLockCount() {
  static std::atomic<std::int32_t> count{0};
  return count;
}

}  // namespace zel
