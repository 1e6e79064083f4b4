// What the command-line host knows of the formats, from their descriptors:
// their names, the classes that the queries create for them, and the --set
// settings each exporter takes. Which class reads or writes a file is the
// queries' choice.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/descriptor.h"

namespace zelimg {

// A --set setting of an exporter and its accepted values, from the descriptor.
using zel::Setting;
using zel::SettingValue;

struct Format {
  const zel::FormatDescriptor* descriptor;
  const char* name;                     // "Targa"
  std::vector<std::string> extensions;  // lower case, with the dot
  const CLSID* importClass;             // null: cannot read
  const CLSID* exportClass;             // null: cannot write
  std::span<const Setting> settings;    // what --set may change on the exporter
};

const std::vector<Format>& Formats();
// The format of a file name by its extension (case-insensitive), or null.
const Format* FormatForFile(std::string_view fileName);

// The setting of that name, or null.
const Setting* FindSetting(const Format& format, std::string_view name);
// Whether `text` is an accepted value of `setting`; stores its number.
bool ParseSetting(const Setting& setting, std::string_view text, std::int32_t* value);
// The accepted values in words: "16, 24, 32" or "an integer from 0 to 100".
std::string AcceptedValues(const Setting& setting);
// The names of a format's settings: "type, rle".
std::string SettingNames(const Format& format);

// The name zelimg's lists give a format: its first extension without the dot ("tga").
std::string ShortName(const Format& format);
// Every format's short name in the order of the formats; with `spellings`
// its other extensions follow in brackets: "bmp (dib)".
std::vector<std::string> ShortNames(bool spellings = false);

}  // namespace zelimg
