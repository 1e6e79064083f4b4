// The module lock count: live objects, class objects held by clients and
// LockServer locks. The module may be unloaded when it is 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com_object.h"

namespace zel {

std::atomic<std::int32_t>& ModuleLockCount();

// Base for every class of the module: objects hold one count for their life.
struct ModuleMember {
  static void LockModule() { ++ModuleLockCount(); }
  static void UnlockModule() { --ModuleLockCount(); }
};
static_assert(detail::HasModuleLock<ModuleMember>);

}  // namespace zel
