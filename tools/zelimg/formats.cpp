/*
 * Turns the format descriptors into one table and answers lookups and listings from it. Formats
 * builds the table on its first call and never changes it afterwards, so the pointers that
 * FormatForFile hands out stay valid while the table lives. FindSetting and ParseSetting together
 * check a setting's name and value, and AcceptedValues and SettingNames put into words what would
 * be accepted.
 */
#include "tools/zelimg/formats.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "formats/formats.h"
#include "platform/text.h"

namespace zelimg {

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = [] {
    std::vector<Format> list;
    for (const zel::FormatDescriptor* d : zel::kFormats) {
      Format f{d, d->name, {}, d->importer.clsid, d->exporter.clsid, d->settings};
      // The descriptor's first extension must stay in front, because ShortName makes the format's
      // short name from it.
      for (const char* e : d->extensions) f.extensions.emplace_back(e);
      for (const char* e : d->otherExtensions) f.extensions.emplace_back(e);
      list.push_back(std::move(f));
    }
    return list;
  }();
  return formats;
}

const Format* FormatForFile(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  auto slash = fileName.rfind('/');
  // A dot before the last slash belongs to a folder: "shots.d/photo" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return nullptr;
  const std::string ext = zel::Lowercase(fileName.substr(dot));
  for (const Format& f : Formats())
    for (const std::string& e : f.extensions)
      if (e == ext) return &f;
  return nullptr;
}

const Setting* FindSetting(const Format& format, std::string_view name) {
  for (const Setting& s : format.settings)
    if (name == s.name) return &s;
  return nullptr;
}

bool ParseSetting(const Setting& setting, std::string_view text, std::int32_t* value) {
  // A setting with a list takes only the exact texts in it; its min and max are not looked at.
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
  // The whole text must be the number: "90" passes, "90%" leaves `end` short of the text's end,
  // and a number too large for 32 bits sets `ec`. `value` is written only on success.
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

std::string ShortName(const Format& format) { return format.extensions.front().substr(1); }

std::vector<std::string> ShortNames(bool spellings) {
  std::vector<std::string> names;
  for (const Format& f : Formats()) {
    std::string name = ShortName(f);
    // The extensions .jpg, .jpeg and .jpe give "jpg (jpeg jpe)"; a format with a single extension
    // never enters the loop, so no bracket opens.
    for (std::size_t i = 1; spellings && i < f.extensions.size(); ++i)
      name += (i == 1 ? " (" : " ") + f.extensions[i].substr(1) +
              (i + 1 == f.extensions.size() ? ")" : "");
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace zelimg
