// The classes the module serves, in registration order.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>
#include <span>

#include "server/classes.h"

namespace zel::server {

struct ClassEntry {
  const CLSID* clsid;
  const char* name;        // the coclass
  std::uint32_t scriptId;  // its "REGISTRY" resource
  CreateFn create;
};

inline constexpr std::size_t kMaxClasses = kClassCount;

std::span<const ClassEntry> ClassTable();
const ClassEntry* FindClass(REFCLSID clsid);

}  // namespace zel::server
