// The module's resources: registry scripts, the type library, the message
// table and the version information.
#include <array>

#include "server/module.h"
#include "server/page_resources.h"
#include "server/registration_data.h"

namespace zel::server {

namespace {

// ---- Type library ZELIMGIOLib ----------------------------------------------

constexpr const char* kInitImport[] = {"fileName"};
constexpr const char* kStartReading[] = {"buffer"};
constexpr const char* kDimensions[] = {"dx", "dy"};
// Shared by WaitReading and WaitWriting, as kState is by the two state methods, so a renamed
// parameter changes in both interfaces.
constexpr const char* kWait[] = {"timeout", "waitRes"};
constexpr const char* kState[] = {"state", "filled", "percent"};
constexpr const char* kAlphaDeep[] = {"number_of_effective_bits"};
constexpr const char* kInitExport[] = {"fileName"};
constexpr const char* kStartWriting[] = {"buffer", "width", "height"};
constexpr const char* kFilterString[] = {"str", "fetched"};
constexpr const char* kImportObject[] = {"fileName", "filterIndex", "obj"};
constexpr const char* kExportObject[] = {"fileName", "filterIndex", "pStorage", "obj"};
constexpr const char* kConfigure[] = {"hwndOwner", "index", "pStorage"};

// N is deduced from the array, so the parameter count can't drift from the names. The array is
// kept by pointer and must have static storage.
template <std::size_t N>
constexpr ZelTypeLibMethod Method(const char* name, const char* help, const char* const (&p)[N]) {
  return {name, help, p, N};
}
// For a method without parameters: no name array and a count of 0.
constexpr ZelTypeLibMethod Method(const char* name, const char* help) {
  return {name, help, nullptr, 0};
}

// Two interfaces share this list: IZelImageImportOld takes the first 6 entries and IZelImageImport
// all 7. GetAlphaDeep must therefore stay last, and a method inserted before it would also show up
// in the old interface.
constexpr ZelTypeLibMethod kImportMethods[] = {
    Method("InitImport", "method InitImport opens file & scan image info", kInitImport),
    Method("StartReading", "method StartReading starts reading & decompressing", kStartReading),
    Method("GetImageDimensions", "method GetImageDimensions returns image width & height",
           kDimensions),
    Method("CancelReading", "method CancelReading aborts current reading & decompressing"),
    Method("WaitReading", "method WaitReading waits until finish current reading & decompressing",
           kWait),
    Method("GetImportState",
           "method GetImportState returns info about current reading & decompressing", kState),
    Method("GetAlphaDeep",
           "method GetAlphaDeep returns alpha deep of current image (0 if no alpha)", kAlphaDeep),
};
constexpr ZelTypeLibMethod kExportMethods[] = {
    Method("InitExport", "method InitExport", kInitExport),
    Method("StartWriting", "method StartWriting", kStartWriting),
    Method("CancelWriting", "method CancelWriting"),
    Method("WaitWriting", "method WaitWriting", kWait),
    Method("GetExportState", "method GetExportState", kState),
};
constexpr ZelTypeLibMethod kImportQueryMethods[] = {
    Method("GetImportFilterString", "method GetImportFilterString", kFilterString),
    Method("GetImportObject", "method GetImportObject", kImportObject),
};
constexpr ZelTypeLibMethod kExportQueryMethods[] = {
    Method("GetExportFilterString", "method GetExportFilterString", kFilterString),
    Method("GetExportObject", "method GetExportObject", kExportObject),
    Method("ConfigureExport", "method ConfigureExport", kConfigure),
};

// The method counts are written by hand and have to follow the lists above: a list that grows
// without its number hides the new method, and a number that is too large reads past the list. The
// two query interfaces for import show the same 2 methods under different identifiers.
constexpr ZelTypeLibInterface kInterfaces[] = {
    {&IZelImageImportOld::iid, "IZelImageImportOld", "IZelImageImportOld Interface", kImportMethods,
     6},
    {&IZelImageImport::iid, "IZelImageImport", "IZelImageImport Interface", kImportMethods, 7},
    {&IZelImageImportQueryOld::iid, "IZelImageImportQueryOld", "IZelImageIXQueryOld Interface",
     kImportQueryMethods, 2},
    {&IZelImageImportQuery::iid, "IZelImageImportQuery", "IZelImageIXQuery Interface",
     kImportQueryMethods, 2},
    {&IZelImageExport::iid, "IZelImageExport", "IZelImageExport Interface", kExportMethods, 5},
    {&IZelImageExportQuery::iid, "IZelImageExportQuery", "IImageExportQuery Interface",
     kExportQueryMethods, 3},
};

// In this list and the four after it, exactly one entry has the flag set, and it is the first. For
// importers that is the Old interface.
constexpr ZelTypeLibImplements kImporterItfs[] = {
    {&IZelImageImportOld::iid, "IZelImageImportOld", true},
    {&IZelImageImport::iid, "IZelImageImport", false},
};
constexpr ZelTypeLibImplements kImportQueryItfs[] = {
    {&IZelImageImportQueryOld::iid, "IZelImageImportQueryOld", true},
    {&IZelImageImportQuery::iid, "IZelImageImportQuery", false},
};
constexpr ZelTypeLibImplements kExporterItfs[] = {{&IZelImageExport::iid, "IZelImageExport", true}};
constexpr ZelTypeLibImplements kExportQueryItfs[] = {
    {&IZelImageExportQuery::iid, "IZelImageExportQuery", true}};
constexpr ZelTypeLibImplements kPageItfs[] = {{&IUnknown::iid, "IUnknown", true}};

// Maps a class's kind to the interfaces its coclass lists. The span views one of the static arrays
// above, so its pointer stays valid after the return.
constexpr std::span<const ZelTypeLibImplements> InterfacesOf(ClassKind kind) {
  switch (kind) {
    case ClassKind::importer: return kImporterItfs;
    case ClassKind::exporter: return kExporterItfs;
    case ClassKind::page: return kPageItfs;
    case ClassKind::importQuery: return kImportQueryItfs;
    case ClassKind::exportQuery: return kExportQueryItfs;
  }
  // Reached only by a value outside the cases above; such a class would list no interfaces.
  return {};
}

// Builds one coclass for each module class, at the same index as in kModuleClasses. A class added
// there appears in the type library without a change here, provided that its kind has a case in
// InterfacesOf.
constexpr std::array<ZelTypeLibCoclass, kClassCount> MakeCoclasses() {
  std::array<ZelTypeLibCoclass, kClassCount> t{};
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const ModuleClass& c = kModuleClasses[i];
    const auto itfs = InterfacesOf(c.kind);
    t[i] = {c.info->clsid, c.info->coclass, c.info->description, itfs.data(),
            static_cast<std::uint32_t>(itfs.size())};
  }
  return t;
}
// A named constant rather than a temporary, because kTypeLib points at its elements.
constexpr auto kCoclasses = MakeCoclasses();

// Both counts come from std::size, so interfaces and coclasses can be added without touching this
// line.
constexpr ZelTypeLib kTypeLib = {
    &LIBID_ZELIMGIOLib,     "ZELIMGIOLib",     "ZELIMGIO 1.0 Type Library", 1, 0, 1033, kInterfaces,
    std::size(kInterfaces), kCoclasses.data(), std::size(kCoclasses),
};

// ---- Messages and version -------------------------------------------------

constexpr ZelMessage kMessages[] = {
    {0xC7000001u, "Unknown image file format\r\n"},
};

constexpr ZelVersionString kVersion[] = {
    {"CompanyName", ""},
    {"FileDescription", "ZELIMGIO Module"},
    {"FileVersion", "1.0.0.1"},
    {"InternalName", "ZELIMGIO"},
    {"LegalCopyright", ""},
    {"OriginalFilename", "libzelimgio.so"},
    {"ProductName", "ZELIMGIO Module"},
    {"ProductVersion", "1.0.0.1"},
    {"OLESelfRegister", ""},
    {"Comments",
     "Portions of this software are based in part on the work of the Independent "
     "JPEG Group"},
};

// ---- The table ------------------------------------------------------------

constexpr std::size_t kScripts = std::size(kRegistryScripts);
// Five for each format: dialog, title, help file, doc string and help text.
constexpr std::size_t kPages = std::size(kPageResources);

// Lays out the scripts first, then three single resources, then the pages. If there were 10
// scripts, the type library would stand at index 10, the messages at 11, the version at 12 and the
// first page entry at 13. Another single resource means changing the 3 in the return type, in `t`
// and in the last loop's offset.
constexpr std::array<ZelResource, kScripts + 3 + kPages> MakeTable() {
  std::array<ZelResource, kScripts + 3 + kPages> t{};
  for (std::size_t i = 0; i < kScripts; ++i)
    t[i] = {"REGISTRY", kRegistryScripts[i].id, &kRegistryScripts[i].data,
            sizeof(ClassRegistration)};
  // The entries hold addresses of the constants above, not copies. Here sizeof is the one library
  // structure; for messages and version it is the whole array, so it grows with each entry.
  t[kScripts] = {"TYPELIB", 1, &kTypeLib, sizeof kTypeLib};
  t[kScripts + 1] = {"MESSAGETABLE", 1, kMessages, sizeof kMessages};
  t[kScripts + 2] = {"VERSION", 1, kVersion, sizeof kVersion};
  for (std::size_t i = 0; i < kPages; ++i) t[kScripts + 3 + i] = kPageResources[i];
  return t;
}
// Folded at compile time, so the table is complete before any run-time initialisation that might
// ask for a resource.
constexpr auto kResources = MakeTable();

}  // namespace

// A view of a table with static storage, so the caller may keep it and frees nothing.
std::span<const ZelResource> ModuleResources() { return kResources; }

}  // namespace zel::server
