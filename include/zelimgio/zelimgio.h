// zelimgio: image import and export components. The interfaces and the fixed
// class, interface, category and type-library identifiers of the library.
#pragma once

#include <zelimgio/com.h>

using HWND = struct ZelWindow*;

// Object states, shared by importers and exporters.
enum : std::int32_t {
  // The state in which CImport refuses sizes and alpha depth with E_FAIL, and the one state in
  // which CExport's PutSetting accepts a change.
  stateEmpty = 0,
  stateReady = 1,
  stateRunning = 2,
  stateCancelled = 3,
  stateDone = 4,
  stateFailed = 5,
};

// Inline constexpr gives each identifier a single object across all translation units, so the
// header can be included anywhere and pointers to an identifier, such as those CExport reads
// through, agree everywhere.
#define ZEL_DEFINE_GUID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  inline constexpr GUID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}

// Class identifiers. Importers and exporters are numbered so that, as upper-case
// text, each group sorts Targa < bitmap < JPEG < PNG: filter lines follow that order.
ZEL_DEFINE_GUID(CLSID_TargaImport, 0x7A310001, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x00, 0x01);
ZEL_DEFINE_GUID(CLSID_BitmapImport, 0x7A310002, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x00, 0x02);
ZEL_DEFINE_GUID(CLSID_JpegImport, 0x7A310003, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x00, 0x03);
ZEL_DEFINE_GUID(CLSID_PngImport, 0x7A310004, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x00, 0x04);
ZEL_DEFINE_GUID(CLSID_ImageImportQuery, 0x7A310010, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B,
                0x1C, 0x00, 0x10);
// In the class identifiers the last two bytes repeat the low 16 bits of the first field:
// 0x7A310101 ends in 0x01, 0x01. Keep both in step when adding one.
ZEL_DEFINE_GUID(CLSID_TargaExport, 0x7A310101, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x01, 0x01);
ZEL_DEFINE_GUID(CLSID_BitmapExport, 0x7A310102, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x01, 0x02);
ZEL_DEFINE_GUID(CLSID_JpegExport, 0x7A310103, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x01, 0x03);
ZEL_DEFINE_GUID(CLSID_PngExport, 0x7A310104, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x01, 0x04);
ZEL_DEFINE_GUID(CLSID_ImageExportQuery, 0x7A310110, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B,
                0x1C, 0x01, 0x10);
ZEL_DEFINE_GUID(CLSID_TargaProp, 0x7A310201, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x02, 0x01);
ZEL_DEFINE_GUID(CLSID_BitmapProp, 0x7A310202, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x02, 0x02);
ZEL_DEFINE_GUID(CLSID_JpegProp, 0x7A310203, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x02, 0x03);
ZEL_DEFINE_GUID(CLSID_PngProp, 0x7A310204, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x02,
                0x04);

// Component categories.
ZEL_DEFINE_GUID(CATID_ZelImageImport, 0x7A31C001, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B,
                0x1C, 0x0C, 0x01);
ZEL_DEFINE_GUID(CATID_ZelImageExport, 0x7A31C002, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B,
                0x1C, 0x0C, 0x02);

// Type library ZELIMGIOLib.
ZEL_DEFINE_GUID(LIBID_ZELIMGIOLib, 0x7A31A001, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C,
                0x0A, 0x01);

// The first six methods of IZelImageImport under an identifier of their own, for hosts that ask
// for this one. CImport derives from both and one override serves both. Method order is the binary
// contract: adding, removing or moving a method breaks compiled callers, so a change needs a new
// interface with a new identifier.
struct IZelImageImportOld : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F001, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x01);
  // Comes first: until it has succeeded, CImport has no sizes to report, and the caller needs them
  // to allocate the buffer.
  virtual HRESULT InitImport(const char* fileName) = 0;
  // The buffer belongs to the caller and takes 4 bytes per pixel, so 640 × 480 needs 1,228,800
  // bytes. CImport fills it on the worker, so it must stay alive until the read has ended. Null
  // gives E_INVALIDARG.
  virtual HRESULT StartReading(BYTE* buffer) = 0;
  // CImport accepts null for either pointer, so a caller can ask for one size alone.
  virtual HRESULT GetImageDimensions(std::int32_t* dx, std::int32_t* dy) = 0;
  virtual HRESULT CancelReading() = 0;
  virtual HRESULT WaitReading(ULONG timeout, ULONG* waitRes) = 0;
  virtual HRESULT GetImportState(std::int32_t* state, std::int32_t* filled, double* percent) = 0;

 protected:
  // Protected, so nobody can delete through an interface pointer and lifetime stays with Release.
  // Non-virtual, because a virtual destructor would add entries to the method table and break the
  // COM layout. The other interfaces here follow the same rule.
  ~IZelImageImportOld() = default;
};

// Repeats the older methods instead of deriving from IZelImageImportOld, with the new one last. An
// object offering both therefore has two IUnknown bases, and a cast to IUnknown must go through
// one of them.
struct IZelImageImport : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F002, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x02);
  virtual HRESULT InitImport(const char* fileName) = 0;
  virtual HRESULT StartReading(BYTE* buffer) = 0;
  virtual HRESULT GetImageDimensions(std::int32_t* dx, std::int32_t* dy) = 0;
  virtual HRESULT CancelReading() = 0;
  virtual HRESULT WaitReading(ULONG timeout, ULONG* waitRes) = 0;
  virtual HRESULT GetImportState(std::int32_t* state, std::int32_t* filled, double* percent) = 0;
  virtual HRESULT GetAlphaDeep(std::int32_t* number_of_effective_bits) = 0;

 protected:
  ~IZelImageImport() = default;
};

// The counterpart for writing. It has no size query, since the caller supplies the sizes with the
// pixels.
struct IZelImageExport : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F003, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x03);
  virtual HRESULT InitExport(const char* fileName) = 0;
  // Rows are width × 4 bytes without padding, row 0 being the bottom of the picture: for a format
  // stored top first, CExport writes a height of 3 as rows 2, 1, 0. The worker reads the buffer
  // after the call, so it must outlive the write.
  virtual HRESULT StartWriting(BYTE* buffer, std::int32_t width, std::int32_t height) = 0;
  virtual HRESULT CancelWriting() = 0;
  virtual HRESULT WaitWriting(ULONG timeout, ULONG* waitRes) = 0;
  // Progress moves in bands when CExport writes bottom to top: at width 1000 a band is 131072 /
  // 4000 = 32 rows, so it advances 32,000 pixels at a time.
  virtual HRESULT GetExportState(std::int32_t* state, std::int32_t* filled, double* percent) = 0;

 protected:
  ~IZelImageExport() = default;
};

// Settings go in before InitExport: a setter built on CExport's PutSetting answers E_FAIL once the
// object has left stateEmpty.
struct ITargaExportCtrl : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F101, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x11);
  virtual HRESULT get_Type(BYTE* type) = 0;
  // Wider than what get_Type returns: 258 (0x102) reads back as 2.
  virtual HRESULT put_Type(std::int32_t type) = 0;  // the low 8 bits count
  virtual HRESULT get_RLE(LONG* rle) = 0;
  virtual HRESULT put_RLE(LONG rle) = 0;

 protected:
  ~ITargaExportCtrl() = default;
};

struct IBitmapExportCtrl : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F102, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x12);
  virtual HRESULT get_Type(BYTE* type) = 0;
  virtual HRESULT put_Type(BYTE type) = 0;

 protected:
  ~IBitmapExportCtrl() = default;
};

// A setting added to an exporter's saved record must fit in 4 bytes, the size of the buffer
// CExport's Load and Save use per field.
struct IJpegExportCtrl : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F103, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x13);
  virtual HRESULT get_Quality(BYTE* quality) = 0;
  virtual HRESULT put_Quality(BYTE quality) = 0;
  virtual HRESULT get_DCTMethod(LONG* method) = 0;
  virtual HRESULT put_DCTMethod(LONG method) = 0;
  virtual HRESULT get_Smoothing(LONG* smoothing) = 0;
  virtual HRESULT put_Smoothing(LONG smoothing) = 0;
  virtual HRESULT get_Baseline(LONG* baseline) = 0;
  virtual HRESULT put_Baseline(LONG baseline) = 0;
  virtual HRESULT get_Grayscale(LONG* grayscale) = 0;
  virtual HRESULT put_Grayscale(LONG grayscale) = 0;
  virtual HRESULT get_Progressive(LONG* progressive) = 0;
  virtual HRESULT put_Progressive(LONG progressive) = 0;
  virtual HRESULT get_Optimized(LONG* optimized) = 0;
  virtual HRESULT put_Optimized(LONG optimized) = 0;

 protected:
  ~IJpegExportCtrl() = default;
};

struct IPngExportCtrl : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F104, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x14);
  virtual HRESULT get_Compression(LONG* compression) = 0;
  virtual HRESULT put_Compression(LONG compression) = 0;
  virtual HRESULT get_Interlaced(LONG* interlaced) = 0;
  virtual HRESULT put_Interlaced(LONG interlaced) = 0;

 protected:
  ~IPngExportCtrl() = default;
};

// Declared only, which is enough for the pointers below.
struct IStorage;

// Differs from IZelImageImportQuery only in the interface type handed out, which is part of the
// contract and so needs its own identifier.
struct IZelImageImportQueryOld : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F201, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x21);
  virtual HRESULT GetImportFilterString(char** str, std::int32_t* fetched) = 0;
  // By COM rule the returned object carries a reference that the caller must release.
  virtual HRESULT GetImportObject(const char* fileName, std::int32_t filterIndex,
                                  IZelImageImportOld** obj) = 0;

 protected:
  ~IZelImageImportQueryOld() = default;
};

struct IZelImageImportQuery : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F202, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x22);
  virtual HRESULT GetImportFilterString(char** str, std::int32_t* fetched) = 0;
  virtual HRESULT GetImportObject(const char* fileName, std::int32_t filterIndex,
                                  IZelImageImport** obj) = 0;

 protected:
  ~IZelImageImportQuery() = default;
};

// Unlike the import queries it takes an IStorage, as exporters have settings to keep and CImport
// has none.
struct IZelImageExportQuery : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F203, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x23);
  virtual HRESULT GetExportFilterString(char** str, std::int32_t* fetched) = 0;
  virtual HRESULT GetExportObject(const char* fileName, std::int32_t filterIndex, IStorage* storage,
                                  IZelImageExport** obj) = 0;
  virtual HRESULT ConfigureExport(HWND owner, std::int32_t index, IStorage* storage) = 0;

 protected:
  ~IZelImageExportQuery() = default;
};
