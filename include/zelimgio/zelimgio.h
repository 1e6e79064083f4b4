// zelimgio: image import and export components. The interfaces and the fixed
// class, interface, category and type-library identifiers of the library.
//
// A host reaches everything through the registry: it creates the import or
// export query with CoCreateInstance (zelimgio/registry.h), and the query
// creates the importer or exporter that fits a file. The module registers
// once per registry (ZelRegisterServer); hosts link libzelplatform only.
//
// Pixel buffer, shared by every importer and exporter: width x height pixels
// of 4 bytes in the memory order blue, green, red, alpha (one little-endian
// 32-bit word with alpha in the top byte). Rows follow each other without
// gaps, so the stride is 4 x width bytes; row 0 is the BOTTOM row of the
// picture, row height - 1 the top. Where a file has no alpha, the fourth
// byte is 255. The buffer belongs to the host; it must not be touched while
// the object's worker runs (state stateRunning).
//
// Failing calls answer an HRESULT; ZelErrorText (zelimgio/errors.h) says it
// in words. Every object is free-threaded: its pointers may be called from
// any thread of the process.
#pragma once

#include <zelimgio/com.h>

using HWND = struct ZelWindow*;

// Object states, shared by importers and exporters. An object reads or
// writes one file once; the last three states are final.
//
//   stateEmpty    created. Allows Init*, the settings setters (put_*) and the
//                 getters; Start*, Wait* and GetImageDimensions answer E_FAIL.
//   stateReady    Init* succeeded (the file is open, the header read). Allows
//                 Start*, Cancel* (the later worker then stops at once),
//                 GetImageDimensions, GetAlphaDeep; setters answer E_FAIL.
//   stateRunning  the worker thread moves rows. Allows Wait*, Cancel*,
//                 Get*State (progress); leave the buffer alone.
//   stateCancelled, stateDone, stateFailed
//                 the worker ended; Get*State returns its result (S_OK when
//                 done, HRESULT_FROM_WIN32(ERROR_CANCELLED) when cancelled).
//                 A failed Init* also ends in stateFailed.
//
// Init* a second time answers HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
// a call in a state that does not allow it answers E_FAIL and changes nothing.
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

// The importer of the first release, without GetAlphaDeep; every importer
// still answers it. New hosts use IZelImageImport.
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

// An importer: reads one file into the host's buffer on a worker thread.
// Usually made by IZelImageImportQuery::GetImportObject, which has called
// InitImport already.
struct IZelImageImport : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F002, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x02);
  // stateEmpty only: opens the file and reads its header; stateReady on
  // success. Answers E_INVALIDARG for a null name, ERROR_ALREADY_INITIALIZED
  // when called before, HRESULT_FROM_WIN32(ERROR_OPEN_FAILED) when the file
  // does not open (ZelLastOpenError says why), E_FAIL for a damaged or
  // foreign file, E_NOTIMPL for a variant the reader does not take,
  // E_OUTOFMEMORY; the object is then stateFailed for good.
  virtual HRESULT InitImport(const char* fileName) = 0;
  // stateReady only: starts the worker, which fills `buffer` (width x height x
  // 4 bytes, the layout above) row by row; stateRunning. E_INVALIDARG for a
  // null buffer, E_FAIL in another state or when no thread can be started.
  virtual HRESULT StartReading(BYTE* buffer) = 0;
  // The picture's size in pixels, from stateReady on (E_FAIL in stateEmpty).
  // Either pointer may be null.
  virtual HRESULT GetImageDimensions(std::int32_t* dx, std::int32_t* dy) = 0;
  // stateReady or stateRunning: asks the worker to stop after its current
  // row and returns once it has ended (stateCancelled); S_OK. E_FAIL in any
  // other state.
  virtual HRESULT CancelReading() = 0;
  // Waits at most `timeout` milliseconds (INFINITE: without limit) for the
  // worker to end. S_OK, with `*waitRes` (may be null) WAIT_OBJECT_0 (0) when
  // it has ended, WAIT_TIMEOUT (0x102) when the time ran out, WAIT_FAILED
  // when the wait failed; after the end, S_OK with 0 at once. E_FAIL in
  // stateEmpty and stateReady. Whether the reading succeeded is told by
  // GetImportState, not here.
  virtual HRESULT WaitReading(ULONG timeout, ULONG* waitRes) = 0;
  // In every state: the state, the pixels stored so far (whole rows of
  // width pixels, or width / passes for an interlaced PNG pass) and that
  // share of width x height in percent (0 to 100, not written for an empty
  // picture); each pointer may be null. Returns the worker's result: S_OK
  // until something failed, then the failure (E_FAIL for damaged data,
  // HRESULT_FROM_WIN32(ERROR_CANCELLED) after a cancel). Progress is per row.
  virtual HRESULT GetImportState(std::int32_t* state, std::int32_t* filled, double* percent) = 0;
  // From stateReady on: how many bits of the fourth byte carry alpha as the
  // file stores it: 8 for 32-bit Targa and bitmap files and PNG files with
  // alpha or transparency, 0 when the file has none (JPEG: always 0; the
  // fourth byte is then 255). E_FAIL in stateEmpty.
  virtual HRESULT GetAlphaDeep(std::int32_t* number_of_effective_bits) = 0;

 protected:
  ~IZelImageImport() = default;
};

// An exporter: writes the host's buffer to one file on a worker thread. Its
// settings interface (ITargaExportCtrl and the others) is set in stateEmpty;
// IZelImageExportQuery::GetExportObject loads stored settings and calls
// InitExport.
struct IZelImageExport : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F003, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x03);
  // stateEmpty only: creates the file (an existing one is cut to 0 bytes);
  // stateReady. E_INVALIDARG for a null name, ERROR_ALREADY_INITIALIZED,
  // HRESULT_FROM_WIN32(ERROR_OPEN_FAILED) when it cannot be created (a
  // missing folder, no permission: ZelLastOpenError says which).
  virtual HRESULT InitExport(const char* fileName) = 0;
  // stateReady only: starts the worker on `buffer` (width x height pixels,
  // the layout above; read only, kept unchanged until the worker ends).
  // E_INVALIDARG for a null buffer or a size the format cannot hold, E_FAIL
  // in another state. The worker's own failures come from GetExportState:
  // E_FAIL a write error (a full disk), E_INVALIDARG a picture too large.
  virtual HRESULT StartWriting(BYTE* buffer, std::int32_t width, std::int32_t height) = 0;
  // As CancelReading: returns once the worker has ended; what was written
  // stays in the file, which the host removes if it wants.
  virtual HRESULT CancelWriting() = 0;
  // As WaitReading.
  virtual HRESULT WaitWriting(ULONG timeout, ULONG* waitRes) = 0;
  // As GetImportState, for the pixels written. The Targa and bitmap
  // exporters write in bands of about 128 KiB and count every row of a band
  // as they convert it, so progress moves row by row.
  virtual HRESULT GetExportState(std::int32_t* state, std::int32_t* filled, double* percent) = 0;

 protected:
  ~IZelImageExport() = default;
};

// Settings interfaces of the exporters. Getters answer in every state;
// setters only in stateEmpty (E_FAIL after InitExport). Each exporter keeps
// them as a record through IPersistStream, which the export query stores.

// Targa: type is the bits per pixel written (16, 24 or 32; default 32), RLE
// run-length compression (0 or 1; default 0).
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

// Windows bitmap: type is the bits per pixel written (16, 24 or 32; default 32).
struct IBitmapExportCtrl : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F102, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x12);
  virtual HRESULT get_Type(BYTE* type) = 0;
  virtual HRESULT put_Type(BYTE type) = 0;

 protected:
  ~IBitmapExportCtrl() = default;
};

// JPEG: quality 0 to 100, DCT method (JDCT_ISLOW, JDCT_IFAST, JDCT_FLOAT), smoothing 0 to 100, and
// the baseline, grayscale, progressive and optimized flags (0 or 1), as
// libjpeg names them.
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

// PNG: compression level 0 to 9, interlaced (Adam7) 0 or 1.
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

// The import query of the first release, handing out IZelImageImportOld.
struct IZelImageImportQueryOld : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F201, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x21);
  virtual HRESULT GetImportFilterString(char** str, std::int32_t* fetched) = 0;
  // By COM rule the returned object carries a reference that the caller must release.
  virtual HRESULT GetImportObject(const char* fileName, std::int32_t filterIndex,
                                  IZelImageImportOld** obj) = 0;

 protected:
  ~IZelImageImportQueryOld() = default;
};

// The import query (CLSID_ImageImportQuery): the importers registered in the
// import category, as filter lines for a file-open dialog and as objects.
struct IZelImageImportQuery : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F202, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x22);
  // "Image files (*.tga;...)|*.tga;...|Targa Files (*.tga)|*.tga|...": pairs
  // of text and patterns, each ending in '|'. Line 1 is all images, then one
  // line per importer. `*str` is allocated with CoTaskMemAlloc: the caller
  // frees it with CoTaskMemFree. `*fetched` (may be null) is its length
  // without the terminating zero. E_POINTER for a null `str`, E_NOTIMPL
  // (with `*str` null) when no importer is registered.
  virtual HRESULT GetImportFilterString(char** str, std::int32_t* fetched) = 0;
  // Creates the importer of filter line `filterIndex` (2 or more) and opens
  // `fileName` with it (InitImport). Index 1 (all images), 0 or a line that
  // does not exist choose by the file: the importer that its signature names
  // when the extension names none or another format (x.jpeg, UP.JPEG, a PNG
  // file named .jpg), else the one its extension names, compared without
  // regard to case. `*obj` receives an importer in stateReady.
  // E_INVALIDARG for a null name or `obj`, or a name without extension and
  // signature; E_NOTIMPL when nothing reads the file; E_FAIL when no importer
  // is registered; otherwise InitImport's failure.
  virtual HRESULT GetImportObject(const char* fileName, std::int32_t filterIndex,
                                  IZelImageImport** obj) = 0;

 protected:
  ~IZelImageImportQuery() = default;
};

// The export query (CLSID_ImageExportQuery): the exporters registered in the
// export category, their settings kept in a storage of the host's.
struct IZelImageExportQuery : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F203, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x23);
  // As GetImportFilterString, one line per exporter and no all-images line;
  // freed with CoTaskMemFree.
  virtual HRESULT GetExportFilterString(char** str, std::int32_t* fetched) = 0;
  // Creates the exporter of filter line `filterIndex` (0 and 1: the first);
  // -1 (any negative index, or a line that does not exist) chooses by the
  // extension of `fileName`. With a `storage`, the exporter's stored
  // settings are loaded (a missing or damaged record leaves its defaults).
  // Then InitExport creates the file. `*obj` receives an exporter in
  // stateReady. E_INVALIDARG for a null name or `obj`, or a name without
  // extension; E_NOTIMPL for an extension no exporter lists; otherwise
  // InitExport's failure.
  virtual HRESULT GetExportObject(const char* fileName, std::int32_t filterIndex, IStorage* storage,
                                  IZelImageExport** obj) = 0;
  // Shows the settings page of exporter `index` (as GetExportObject counts
  // them), or of all exporters for -1, in a modal property frame (the
  // terminal presenter, or one set with ZelSetFramePresenter), loading from
  // and saving into `storage` (may be null). The frame's result; E_FAIL for
  // another negative index.
  virtual HRESULT ConfigureExport(HWND owner, std::int32_t index, IStorage* storage) = 0;

 protected:
  ~IZelImageExportQuery() = default;
};
