#include "tools/zelimg/formats.h"

#include <algorithm>
#include <cctype>
#include <charconv>


namespace zelimg {

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = {
      {"Targa",
       {".tga"},
       &CLSID_TargaImport,
       &CLSID_TargaExport,
       {
           {"type", {{"16", 16}, {"24", 24}, {"32", 32}}, 0, 0,
            ApplyThrough<&ITargaExportCtrl::put_Type>},
           {"rle", {{"0", 0}, {"1", 1}}, 0, 0, ApplyThrough<&ITargaExportCtrl::put_RLE>},
       }},
      {"Windows bitmap",
       {".bmp", ".dib"},
       &CLSID_BitmapImport,
       &CLSID_BitmapExport,
       {
           {"type", {{"16", 16}, {"24", 24}, {"32", 32}}, 0, 0,
            ApplyThrough<&IBitmapExportCtrl::put_Type>},
       }},
      {"JPEG",
       {".jpg", ".jpeg"},
       &CLSID_JpegImport,
       &CLSID_JpegExport,
       {
           {"quality", {}, 0, 100, ApplyThrough<&IJpegExportCtrl::put_Quality>},
           {"dctmethod", {}, 0, 2, ApplyThrough<&IJpegExportCtrl::put_DCTMethod>},
           {"smoothing", {}, 0, 100, ApplyThrough<&IJpegExportCtrl::put_Smoothing>},
           {"baseline", {{"0", 0}, {"1", 1}}, 0, 0, ApplyThrough<&IJpegExportCtrl::put_Baseline>},
           {"grayscale", {{"0", 0}, {"1", 1}}, 0, 0, ApplyThrough<&IJpegExportCtrl::put_Grayscale>},
           {"progressive", {{"0", 0}, {"1", 1}}, 0, 0,
            ApplyThrough<&IJpegExportCtrl::put_Progressive>},
           {"optimized", {{"0", 0}, {"1", 1}}, 0, 0, ApplyThrough<&IJpegExportCtrl::put_Optimized>},
       }},
      {"PNG",
       {".png"},
       &CLSID_PngImport,
       &CLSID_PngExport,
       {
           {"compression", {}, 0, 9, ApplyThrough<&IPngExportCtrl::put_Compression>},
           {"interlaced", {{"0", 0}, {"1", 1}}, 0, 0, ApplyThrough<&IPngExportCtrl::put_Interlaced>},
       }},
  };
  return formats;
}

const Format* FormatForFile(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  auto slash = fileName.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return nullptr;
  std::string ext(fileName.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Format& f : Formats())
    for (const std::string& e : f.extensions)
      if (e == ext) return &f;
  return nullptr;
}

const Format* FormatForExporter(REFCLSID clsid) {
  for (const Format& f : Formats())
    if (f.exportClass && *f.exportClass == clsid) return &f;
  return nullptr;
}

const Setting* FindSetting(const Format& format, std::string_view name) {
  for (const Setting& s : format.settings)
    if (name == s.name) return &s;
  return nullptr;
}

bool ParseSetting(const Setting& setting, std::string_view text, std::int32_t* value) {
  if (!setting.values.empty()) {
    for (const SettingValue& v : setting.values)
      if (text == v.text) {
        *value = v.value;
        return true;
      }
    return false;
  }
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (n < setting.min || n > setting.max) return false;
  *value = n;
  return true;
}

std::string AcceptedValues(const Setting& setting) {
  if (setting.values.empty())
    return "an integer from " + std::to_string(setting.min) + " to " + std::to_string(setting.max);
  std::string words;
  for (const SettingValue& v : setting.values) {
    if (!words.empty()) words += ", ";
    words += v.text;
  }
  return words;
}

std::string SettingNames(const Format& format) {
  std::string names;
  for (const Setting& s : format.settings) {
    if (!names.empty()) names += ", ";
    names += s.name;
  }
  return names.empty() ? "none" : names;
}

}  // namespace zelimg
