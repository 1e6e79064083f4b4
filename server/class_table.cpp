#include "server/class_table.h"

#include "formats/targa/targa_export.h"
#include "formats/targa/targa_import.h"

namespace zel::server {

namespace {

// In the order registration runs; one line per class.
constexpr ClassEntry kClasses[] = {
    {&CLSID_TargaImport, "TargaImport", 101, CreateTargaImport},
    {&CLSID_TargaExport, "TargaExport", 107, CreateTargaExport},
};
static_assert(std::size(kClasses) <= kMaxClasses);

}  // namespace

std::span<const ClassEntry> ClassTable() { return kClasses; }

const ClassEntry* FindClass(REFCLSID clsid) {
  for (const ClassEntry& e : kClasses)
    if (*e.clsid == clsid) return &e;
  return nullptr;
}

}  // namespace zel::server
