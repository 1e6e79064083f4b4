// What the command-line host knows of the formats: their names, the classes
// that the queries create for them, and the --set settings each exporter takes.
// Which class reads or writes a file is the queries' choice.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelimg {

// Hands a setting's value to an exporter through its settings interface.
using ApplyFunction = HRESULT (*)(IUnknown* exporter, std::int32_t value);

struct SettingValue {
  const char* text;    // as typed after NAME=
  std::int32_t value;  // what the settings interface is given
};

// One --set setting of an exporter, as data.
struct Setting {
  const char* name;                  // lower case, after the settings interface: "rle"
  std::vector<SettingValue> values;  // the accepted texts; empty: an integer from min to max
  std::int32_t min = 0, max = 0;
  ApplyFunction apply = nullptr;
};

struct Format {
  const char* name;                      // "Targa"
  std::vector<std::string> extensions;   // lower case, with the dot
  const CLSID* importClass;              // null: cannot read
  const CLSID* exportClass;              // null: cannot write
  std::vector<Setting> settings;         // what --set may change on the exporter
};

const std::vector<Format>& Formats();
// The format of a file name by its extension (case-insensitive), or null.
const Format* FormatForFile(std::string_view fileName);
// The format whose exporter is `clsid`, or null.
const Format* FormatForExporter(REFCLSID clsid);

// The setting of that name, or null.
const Setting* FindSetting(const Format& format, std::string_view name);
// Whether `text` is an accepted value of `setting`; stores its number.
bool ParseSetting(const Setting& setting, std::string_view text, std::int32_t* value);
// The accepted values in words: "16, 24, 32" or "an integer from 0 to 100".
std::string AcceptedValues(const Setting& setting);
// The names of a format's settings: "type, rle".
std::string SettingNames(const Format& format);

namespace detail {
template <class Ctrl, class Arg>
HRESULT CallPut(IUnknown* exporter, HRESULT (Ctrl::*put)(Arg), std::int32_t value) {
  ComPtr<Ctrl> ctrl;
  HRESULT hr = exporter->QueryInterface(IidOf<Ctrl>(), ctrl.put_void());
  if (FAILED(hr)) return hr;
  return (ctrl.get()->*put)(static_cast<Arg>(value));
}
}  // namespace detail

// An ApplyFunction for a setter of a settings interface, for example
// ApplyThrough<&ITargaExportCtrl::put_RLE>.
template <auto Put>
HRESULT ApplyThrough(IUnknown* exporter, std::int32_t value) {
  return detail::CallPut(exporter, Put, value);
}

}  // namespace zelimg
