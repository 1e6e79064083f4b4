// The classes the module serves, in registration order.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>
#include <span>

namespace zel::server {

using CreateFn = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

struct ClassEntry {
  const CLSID* clsid;
  const char* name;        // the coclass
  std::uint32_t scriptId;  // its "REGISTRY" resource
  CreateFn create;
};

// Room for every class the module can serve; the table holds those built.
inline constexpr std::size_t kMaxClasses = 14;

std::span<const ClassEntry> ClassTable();
const ClassEntry* FindClass(REFCLSID clsid);

}  // namespace zel::server
