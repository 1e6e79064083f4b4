// What a format is, as one constant in its folder (formats/<fmt>/<fmt>_descriptor.h):
// its classes with their names and ProgIDs, filter text and extensions, the
// page's template and resources, the settings that zelimg --set takes, and
// the probes that read a file's signature and header facts without a codec.
// The module's class table, registration, categories and resources, zelimg's
// format table and the tests' tables are folds over formats/formats.h.
//
// The descriptor is data and pure parsing only (its probes build into
// zelfmt_probe), so a host links it without the module; the creation
// functions sit beside it in FormatClasses, which only the module and the
// tests use.
#pragma once

#include <zelimgio/ui.h>
#include <zelimgio/zelimgio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/probe.h"

namespace zel {

using CreateFn = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

// One class: registry script id, coclass, description and ProgIDs.
struct ClassInfo {
  const CLSID* clsid;
  const char* coclass;      // "TargaImport"; also its type-library name
  const char* description;  // "TargaImport Class"
  const char* progId;
  const char* versionIndependentProgId;
  std::uint32_t scriptId;  // its "REGISTRY" resource; classes register in this order
};

// Per page: dialog template, title, help file and doc string resource ids.
struct PageResourceIds {
  std::uint32_t dialog, title, helpFile, docString;
};

struct PageInfo {
  ClassInfo info;
  ZelDialogTemplate dialog;
  PageResourceIds ids;
  const char* title;               // "&Targa"
  const char* help;                // a line per control, under the help context `ids.dialog`
  const char* controls = nullptr;  // the ids a configure script names: "201 type list, 202 RLE"
};

// Hands a setting's value to an exporter through its settings interface.
using ApplyFunction = HRESULT (*)(IUnknown* exporter, std::int32_t value);
// Reads a setting's value back from an exporter through that interface.
using ReadFunction = HRESULT (*)(IUnknown* exporter, std::int32_t* value);

struct SettingValue {
  const char* text;    // as typed after NAME=
  std::int32_t value;  // what the settings interface is given
};

// One --set setting of an exporter.
struct Setting {
  const char* name;                      // lower case, after the settings interface: "rle"
  std::span<const SettingValue> values;  // the accepted texts; empty: an integer from min to max
  std::int32_t min = 0, max = 0;
  ApplyFunction apply = nullptr;
  // Where a loaded record may hold a value outside min..max that the
  // exporter fails on (the setters keep to the range), zelimg reads it back
  // and names it before a conversion.
  ReadFunction read = nullptr;
  const char* words = nullptr;  // the setting in words: "compression level"
  // Reads the setting back, for zelimg configure --show.
  ReadFunction current = nullptr;
};

// A library that a format's classes run with, as `zelimg version` names it:
// with the version that the module's copy tells through `symbol`, or, for a
// library that tells none, the version its headers gave the build and the
// file that `symbol` was loaded from.
struct CodecLibrary {
  const char* label;                // "zlib"
  const char* symbol;               // a function of the library, looked up in the loaded module
  bool takesNull = false;           // `symbol` takes one pointer, given as null
  const char* built = nullptr;      // the version the build saw: "2.1.5"
  const char* builtNote = nullptr;  // said with it: "JPEG library interface 62"
};

// What zelimg knows of the format's files without its classes: the probes of
// formats/<fmt>/<fmt>_probe.h, and the importer's limits that explain why it
// refused a file.
struct ProbeInfo {
  SignatureFunction signature = nullptr;  // null: the format has no signature
  bool fixedSignature = false;            // a file without it is of another kind, not a damaged one
  FactsFunction facts = nullptr;
  std::size_t factsPrefix = std::size_t(64) << 10;  // how much of a file's start `facts` needs
  std::int64_t readerPixels = INT32_MAX;            // the most pixels the importer takes
  int readerBitDepth = 0;      // the one sample depth the importer takes; 0: any
  bool progressive = false;    // interlaced files of the format are called progressive
  bool alphaByReader = false;  // the header leaves alpha to the importer: its alpha depth holds
  EndsEarlyFunction endsEarly = nullptr;  // null: the format cannot tell
};

struct FormatDescriptor {
  const char* name;    // "Targa", for messages
  const char* filter;  // "Targa Files", the filter text of both classes
  // Registered on both classes: the first as the Extension key's value, a
  // second as a value of its own. The command line also takes `otherExtensions`.
  std::span<const char* const> extensions;
  std::span<const char* const> otherExtensions;
  ClassInfo importer;
  ClassInfo exporter;
  PageInfo page;
  std::span<const Setting> settings;
  ProbeInfo probe;
  bool holdsEmpty = true;  // a file of the format can hold a picture of 0 x 0 pixels
  std::span<const CodecLibrary> libraries = {};  // in the order `zelimg version` prints them
};

// The module's half: the creation functions of the format's three classes.
struct FormatClasses {
  const FormatDescriptor* format;
  CreateFn createImport;
  CreateFn createExport;
  CreateFn createPage;
};

// Building blocks of the descriptors.
inline constexpr SettingValue kFlagValues[] = {{"0", 0}, {"1", 1}};
inline constexpr SettingValue kDepthValues[] = {{"16", 16}, {"24", 24}, {"32", 32}};

// The pages' templates: child dialogs in "MS Sans Serif" 8 points, positions
// in dialog units, controls in tab order.
constexpr ZelDialogTemplate PageTemplate(short cx, short cy, std::span<const ZelDialogItem> items) {
  return {WS_CHILD | DS_SETFONT, 0, 0, 0, cx, cy, nullptr, "MS Sans Serif", 8, items};
}
namespace page_control {
inline constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
inline constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
inline constexpr DWORD kRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
inline constexpr DWORD kNumber = ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
inline constexpr DWORD kBar = TBS_AUTOTICKS | WS_TABSTOP;
inline constexpr int kType = 201;  // the bit-depth combo box of the Targa and bitmap pages
}  // namespace page_control

namespace detail {
template <class Ctrl, class Arg>
HRESULT CallPut(IUnknown* exporter, HRESULT (Ctrl::*put)(Arg), std::int32_t value) {
  ComPtr<Ctrl> ctrl;
  HRESULT hr = exporter->QueryInterface(IidOf<Ctrl>(), ctrl.put_void());
  if (FAILED(hr)) return hr;
  return (ctrl.get()->*put)(static_cast<Arg>(value));
}

template <class Ctrl, class Arg>
HRESULT CallGet(IUnknown* exporter, HRESULT (Ctrl::*get)(Arg*), std::int32_t* value) {
  ComPtr<Ctrl> ctrl;
  HRESULT hr = exporter->QueryInterface(IidOf<Ctrl>(), ctrl.put_void());
  if (FAILED(hr)) return hr;
  Arg read{};
  hr = (ctrl.get()->*get)(&read);
  if (SUCCEEDED(hr)) *value = static_cast<std::int32_t>(read);
  return hr;
}
}  // namespace detail

// An ApplyFunction for a setter of a settings interface, for example
// ApplyThrough<&ITargaExportCtrl::put_RLE>.
template <auto Put>
HRESULT ApplyThrough(IUnknown* exporter, std::int32_t value) {
  return detail::CallPut(exporter, Put, value);
}

// A ReadFunction for a getter of a settings interface, for example
// ReadThrough<&IJpegExportCtrl::get_Quality>.
template <auto Get>
HRESULT ReadThrough(IUnknown* exporter, std::int32_t* value) {
  return detail::CallGet(exporter, Get, value);
}

}  // namespace zel
