// What registration writes for each class: the data of its registry script.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>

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

inline constexpr RegistryScript kRegistryScripts[] = {
    {101,
     {&CLSID_TargaImport, "TargaImport Class", "ZelImageImport.TargaImport.1",
      "ZelImageImport.TargaImport", true, "Targa Files", ".tga", nullptr}},
    {102,
     {&CLSID_BitmapImport, "BitmapImport Class", "ZelImageImport.BitmapImport.1",
      "ZelImageImport.BitmapImport", true, "Windows Bitmap Files", ".bmp", ".dib"}},
    {103,
     {&CLSID_JpegImport, "JpegImport Class", "ZelImageImport.JpegImport.1",
      "ZelImageImport.JpegImport", true, "JPEG Files", ".jpg", nullptr}},
    {104,
     {&CLSID_ImageImportQuery, "ImageImportQuery Class", "ZelImageImport.ImageImportQuery.1",
      "ZelImageImport.ImageImportQuery", true, nullptr, nullptr, nullptr}},
    {106,
     {&CLSID_PngImport, "PngImport Class", "ZelImageImport.PngImport.1", "ZelImageImport.PngImport",
      true, "PNG Files", ".png", nullptr}},
    {107,
     {&CLSID_TargaExport, "TargaExport Class", "ZelImageExport.TargaExport.1",
      "ZelImageExport.TargaExport", true, "Targa Files", ".tga", nullptr}},
    {111,
     {&CLSID_TargaProp, "TargaProp Class", "ZelImageExport.PropertyPage_Targa.1",
      "ZelImageExport.PropertyPage_Targa", false, nullptr, nullptr, nullptr}},
    {115,
     {&CLSID_ImageExportQuery, "ImageExportQuery Class", "ZelImageExport.ImageExportQuery.1",
      "ZelImageExport.ImageExportQuery", true, nullptr, nullptr, nullptr}},
    {118,
     {&CLSID_BitmapExport, "BitmapExport Class", "ZelImageExport.BitmapExport.1",
      "ZelImageExport.BitmapExport", true, "Windows Bitmap Files", ".bmp", ".dib"}},
    {122,
     {&CLSID_BitmapProp, "BitmapProp Class", "ZelImageExport.PropertyPage_Bitmap.1",
      "ZelImageExport.PropertyPage_Bitmap", false, nullptr, nullptr, nullptr}},
    {124,
     {&CLSID_JpegExport, "JpegExport Class", "ZelImageExport.JpegExport.1",
      "ZelImageExport.JpegExport", true, "JPEG Files", ".jpg", nullptr}},
    {128,
     {&CLSID_JpegProp, "JpegProp Class", "ZelImageExport.PropertyPage_Jpeg.1",
      "ZelImageExport.PropertyPage_Jpeg", false, nullptr, nullptr, nullptr}},
    {130,
     {&CLSID_PngExport, "PngExport Class", "ZelImageExport.PngExport.1", "ZelImageExport.PngExport",
      true, "PNG Files", ".png", nullptr}},
    {134,
     {&CLSID_PngProp, "PngProp Class", "ZelImageExport.PropertyPage_Png.1",
      "ZelImageExport.PropertyPage_Png", false, nullptr, nullptr, nullptr}},
};

// Category membership, in the order the classes are added.
inline constexpr const CLSID* kImportCategoryMembers[] = {&CLSID_BitmapImport, &CLSID_JpegImport,
                                                          &CLSID_TargaImport, &CLSID_PngImport};
inline constexpr const CLSID* kExportCategoryMembers[] = {&CLSID_TargaExport, &CLSID_BitmapExport,
                                                          &CLSID_JpegExport, &CLSID_PngExport};
inline constexpr char16_t kImportCategoryDescription[] = u"ZelImage Import Component Category";
inline constexpr char16_t kExportCategoryDescription[] = u"ZelImage Export Component Category";
inline constexpr DWORD kCategoryLocale = 0x800;

}  // namespace zel::server
