/*
 * Reduces the sorted class list to what the entry points need, at compile time. The order is kept,
 * so an entry's position can also index the cache of class objects.
 */
#include "server/class_table.h"

#include <array>

namespace zel::server {

namespace {

constexpr std::array<ClassEntry, kClassCount> MakeTable() {
  std::array<ClassEntry, kClassCount> t{};
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const ModuleClass& c = kModuleClasses[i];
    t[i] = {c.info->clsid, c.info->coclass, c.info->scriptId, c.create};
  }
  return t;
}
constexpr auto kClasses = MakeTable();

}  // namespace

std::span<const ClassEntry> ClassTable() { return kClasses; }

const ClassEntry* FindClass(REFCLSID clsid) {
  for (const ClassEntry& e : kClasses)
    if (*e.clsid == clsid) return &e;
  return nullptr;
}

}  // namespace zel::server
