// Every class the module serves, folded from the format descriptors and the
// two queries, in registration order (ascending script id).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "formats/formats.h"
#include "query/queries.h"

namespace zel::server {

enum class ClassKind { importer, exporter, page, importQuery, exportQuery };

// Ties a class's registration data to its creation function. The pointers are not owned; they lead
// to constants that last as long as the module.
struct ModuleClass {
  const ClassInfo* info;
  ClassKind kind;
  const FormatDescriptor* format;  // null for the queries
  CreateFn create;
};

// The two queries, plus an importer, an exporter and a page for each format: five formats would
// give 17.
inline constexpr std::size_t kClassCount = 2 + 3 * std::size(kFormatClasses);

constexpr std::array<ModuleClass, kClassCount> MakeModuleClasses() {
  std::array<ModuleClass, kClassCount> list{};
  std::size_t n = 0;
  list[n++] = {&kImportQueryClass, ClassKind::importQuery, nullptr, CreateImageImportQuery};
  list[n++] = {&kExportQueryClass, ClassKind::exportQuery, nullptr, CreateImageExportQuery};
  for (const FormatClasses* c : kFormatClasses) {
    const FormatDescriptor* f = c->format;
    list[n++] = {&f->importer, ClassKind::importer, f, c->createImport};
    list[n++] = {&f->exporter, ClassKind::exporter, f, c->createExport};
    list[n++] = {&f->page.info, ClassKind::page, f, c->createPage};
  }
  // The order of the insertions above does not matter, since the script id alone sets the final
  // order.
  std::sort(list.begin(), list.end(), [](const ModuleClass& a, const ModuleClass& b) {
    return a.info->scriptId < b.info->scriptId;
  });
  return list;
}
inline constexpr auto kModuleClasses = MakeModuleClasses();

constexpr bool ScriptIdsUnique() {
  // Comparing neighbours is enough because the list is sorted: ids 104, 115, 115 fail at the last
  // pair.
  for (std::size_t i = 1; i < kClassCount; ++i)
    if (kModuleClasses[i - 1].info->scriptId == kModuleClasses[i].info->scriptId) return false;
  return true;
}
// With equal ids the sort would leave their order open, so duplicates stop the build.
static_assert(ScriptIdsUnique());

}  // namespace zel::server
