// What registration writes for each class: the data of its registry script,
// folded from the class list.
#pragma once

#include <zelimgio/zelimgio.h>

#include <array>
#include <cstdint>

#include "server/classes.h"

namespace zel::server {

// Under HKEY_CLASSES_ROOT, {CLSID} being the class identifier as text:
//   <progId>                  = description, subkey CLSID = {CLSID}
//   <versionIndependentProgId> = description, subkey CurVer = <progId>
//   CLSID\{CLSID}             = description, replaced whole, with subkeys
//     ProgID, VersionIndependentProgID   (not for property pages)
//     InprocServer32 = Module, value ThreadingModel = "Apartment"
//     Filter = <filter>, Extension = <extension> [value <extra> = <extra>]
struct ClassRegistration {
  const CLSID* clsid;
  const char* description;
  const char* progId;
  const char* versionIndependentProgId;
  bool classKeyNamesProgIds;
  const char* filter;  // null: neither importer nor exporter
  const char* extension;
  const char* extraExtension;  // null: none
};

struct RegistryScript {
  std::uint32_t id;
  ClassRegistration data;
};

constexpr std::array<RegistryScript, kClassCount> MakeScripts() {
  std::array<RegistryScript, kClassCount> scripts{};
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const ModuleClass& c = kModuleClasses[i];
    const bool filtered = c.kind == ClassKind::importer || c.kind == ClassKind::exporter;
    // Tested through the flag, not a pointer to the list: g++ does not fold
    // pointer tests in constant expressions under -fsanitize=undefined.
    scripts[i] = {
        c.info->scriptId,
        {c.info->clsid, c.info->description, c.info->progId, c.info->versionIndependentProgId,
         c.kind != ClassKind::page, filtered ? c.format->filter : nullptr,
         filtered ? c.format->extensions[0] : nullptr,
         filtered && c.format->extensions.size() > 1 ? c.format->extensions[1] : nullptr}};
  }
  return scripts;
}
inline constexpr auto kRegistryScripts = MakeScripts();

// Category membership, in the order the classes join: the importers in
// kImportRegistrationOrder, the exporters in the order the formats are listed.
template <ClassInfo FormatDescriptor::*Class, std::size_t N>
constexpr std::array<const CLSID*, N> Members(const FormatDescriptor* const (&formats)[N]) {
  std::array<const CLSID*, N> members{};
  for (std::size_t i = 0; i < N; ++i) members[i] = (formats[i]->*Class).clsid;
  return members;
}
inline constexpr auto kImportCategoryMembers =
    Members<&FormatDescriptor::importer>(kImportRegistrationOrder);
inline constexpr auto kExportCategoryMembers = Members<&FormatDescriptor::exporter>(kFormats);
inline constexpr char16_t kImportCategoryDescription[] = u"ZelImage Import Component Category";
inline constexpr char16_t kExportCategoryDescription[] = u"ZelImage Export Component Category";
inline constexpr DWORD kCategoryLocale = 0x800;

}  // namespace zel::server
