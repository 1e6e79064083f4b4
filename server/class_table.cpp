#include "server/class_table.h"

#include "formats/bitmap/bitmap_export.h"
#include "formats/bitmap/bitmap_import.h"
#include "formats/jpeg/jpeg_export.h"
#include "formats/jpeg/jpeg_import.h"
#include "formats/png/png_export.h"
#include "formats/png/png_import.h"
#include "formats/targa/targa_export.h"
#include "formats/targa/targa_import.h"
#include "pages/pages.h"
#include "query/queries.h"

namespace zel::server {

namespace {

// In the order registration runs; one line per class.
constexpr ClassEntry kClasses[] = {
    {&CLSID_TargaImport, "TargaImport", 101, CreateTargaImport},
    {&CLSID_BitmapImport, "BitmapImport", 102, CreateBitmapImport},
    {&CLSID_JpegImport, "JpegImport", 103, CreateJpegImport},
    {&CLSID_ImageImportQuery, "ImageImportQuery", 104, CreateImageImportQuery},
    {&CLSID_PngImport, "PngImport", 106, CreatePngImport},
    {&CLSID_TargaExport, "TargaExport", 107, CreateTargaExport},
    {&CLSID_TargaProp, "TargaProp", 111, CreateTargaProp},
    {&CLSID_ImageExportQuery, "ImageExportQuery", 115, CreateImageExportQuery},
    {&CLSID_BitmapExport, "BitmapExport", 118, CreateBitmapExport},
    {&CLSID_BitmapProp, "BitmapProp", 122, CreateBitmapProp},
    {&CLSID_JpegExport, "JpegExport", 124, CreateJpegExport},
    {&CLSID_JpegProp, "JpegProp", 128, CreateJpegProp},
    {&CLSID_PngExport, "PngExport", 130, CreatePngExport},
    {&CLSID_PngProp, "PngProp", 134, CreatePngProp},
};
static_assert(std::size(kClasses) <= kMaxClasses);

}  // namespace

std::span<const ClassEntry> ClassTable() {
  return kClasses;
}

const ClassEntry* FindClass(REFCLSID clsid) {
  for (const ClassEntry& e : kClasses)
    if (*e.clsid == clsid) return &e;
  return nullptr;
}

}  // namespace zel::server
