/*
 * Reads the classes of one component category from the registry and creates them on request,
 * chosen by filter line, by file extension or by the signature in the file. Fill walks the
 * category and turns each class into an Entry through ReadEntry, whose thrown errors it converts
 * to an HRESULT. The lookup methods work on those entries alone, so on an empty list they answer a
 * failing code. GetShared builds the import and the export list at first use and hands out const
 * pointers to them.
 */
#include "query/filter_list.h"

#include <zelimgio/registry.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "formats/formats.h"
#include "framework/errors.h"
#include "platform/text.h"

namespace zel {

namespace {

constexpr std::size_t kFilterCapacity = 128;  // with the terminating zero
constexpr DWORD kExtensionCapacity = 8;       // with the terminating zero
constexpr DWORD kValueNameCapacity = 256;

// "*.bmp;*.dib"; empty when any extension does not begin with a dot.
std::string Pattern(const CFilterList::Entry& e) {
  std::string pattern;
  for (const std::string& ext : e.extensions) {
    if (ext.empty() || ext[0] != '.') return {};
    if (!pattern.empty()) pattern += ';';
    pattern += '*' + ext;
  }
  return pattern;
}

HRESULT Create(REFCLSID clsid, REFIID iid, void** obj) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, obj);
}

}  // namespace

CFilterList::Entry CFilterList::ReadEntry(REFCLSID clsid) {
  // Room for 38 characters of identifier text, braces and hyphens included, and the terminating
  // zero.
  char text[39];
  ZelGuidToText(clsid, text);
  RegKey classKey, extensionKey;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + text).c_str(), 0, KEY_READ,
                    classKey.put()) != ERROR_SUCCESS)
    throw errRegistryOpen;
  if (RegOpenKeyExA(classKey.get(), "Extension", 0, KEY_READ, extensionKey.put()) != ERROR_SUCCESS)
    throw errRegistryOpen;

  Entry entry{clsid, {}, {}};
  char filter[kFilterCapacity];
  LONG size = sizeof filter;
  if (RegQueryValueA(classKey.get(), "Filter", filter, &size) != ERROR_SUCCESS)
    throw errRegistryRead;
  filter[kFilterCapacity - 1] = 0;  // a longer text answers ERROR_MORE_DATA above
  entry.filter = filter;

  for (DWORD index = 0;; ++index) {
    // The type is tested first, also for data too long to be an extension.
    char name[kValueNameCapacity];
    // The first of two calls per value passes no data buffer and learns the type and size alone.
    // ".jpeg" stored with its zero takes 6 bytes and fits the capacity of 8.
    DWORD nameSize = kValueNameCapacity, type = REG_NONE, dataSize = 0;
    LONG status = RegEnumValueA(extensionKey.get(), index, name, &nameSize, nullptr, &type, nullptr,
                                &dataSize);
    if (status == ERROR_SUCCESS && type != REG_SZ) throw errWrongMode;
    // The end of the values and a value over 8 bytes both end the loop; the extensions read so far
    // are kept.
    if (status != ERROR_SUCCESS || dataSize > kExtensionCapacity) break;
    char data[kExtensionCapacity] = {};
    // The first call overwrote both sizes with the lengths it found, so they are set back to the
    // capacities.
    nameSize = kValueNameCapacity;
    dataSize = kExtensionCapacity;
    if (RegEnumValueA(extensionKey.get(), index, name, &nameSize, nullptr, &type,
                      reinterpret_cast<BYTE*>(data), &dataSize) != ERROR_SUCCESS)
      break;
    // Registry text may be stored without its zero; this keeps 8 such bytes from being read past
    // the array.
    data[kExtensionCapacity - 1] = 0;
    entry.extensions.emplace_back(data);
  }
  return entry;
}

HRESULT CFilterList::Fill() {
  if (filled_) return S_OK;
  ComPtr<ICatInformation> categories;
  HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL,
                                IidOf<ICatInformation>(), categories.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IEnumGUID> classes;
  hr = categories->EnumClassesOfCategories(1, &category_, 0, nullptr, classes.put());
  if (FAILED(hr)) return hr;
  GUID clsid;
  ULONG fetched = 0;
  while (classes->Next(1, &clsid, &fetched) == S_OK && fetched == 1) {
    // No exception leaves this method: an error from ReadEntry or a failed allocation becomes the
    // result, and one unreadable class fails the whole call.
    try {
      entries_.push_back(ReadEntry(clsid));
    } catch (...) {
      return HResultFromCurrentException();
    }
  }
  filled_ = true;
  return S_OK;
}

// Each class gives a label and a pattern, both closed by a bar. A lone Targa class with the
// all-images line gives "Image files (*.tga)|*.tga|Targa Files (*.tga)|*.tga|".
HRESULT CFilterList::GetFilterString(char** str, std::int32_t* fetched, bool withAllLine) const {
  if (!str) return E_POINTER;
  *str = nullptr;
  if (fetched) *fetched = 0;
  if (entries_.empty()) return E_NOTIMPL;
  std::string text;
  try {
    if (withAllLine) {
      std::string all;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i) all += ';';
        all += Pattern(entries_[i]);
      }
      text += "Image files (" + all + ")|" + all + "|";
    }
    for (const Entry& e : entries_) {
      std::string pattern = Pattern(e);
      text += e.filter + " (" + pattern + ")|" + pattern + "|";
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Two zeros end the block: the copy brings the first and the line after it writes the second.
  // `fetched` counts neither.
  auto* out = static_cast<char*>(CoTaskMemAlloc(text.size() + 2));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, text.c_str(), text.size() + 1);
  out[text.size() + 1] = 0;
  *str = out;
  if (fetched) *fetched = static_cast<std::int32_t>(text.size());
  return S_OK;
}

HRESULT CFilterList::CreateByIndex(std::int32_t index, REFIID iid, void** obj) const {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (entries_.empty() || index < 0) return E_FAIL;
  // Indexes 0 and 1 both mean the first entry, and 2 the second. With four entries, index 5 gives
  // position 4 and is refused.
  std::size_t position = index <= 1 ? 0 : std::size_t(index) - 1;
  if (position >= entries_.size()) return E_INVALIDARG;
  return Create(entries_[position].clsid, iid, obj);
}

HRESULT CFilterList::CreateByFileName(const char* fileName, REFIID iid, void** obj) const {
  if (!fileName || !obj) return E_POINTER;
  if (entries_.empty()) return E_FAIL;
  *obj = nullptr;
  const char* dot = std::strrchr(fileName, '.');
  // The extension runs from the name's last dot to its end, folders included.
  if (!dot || dot == fileName) return E_INVALIDARG;
  std::string extension(dot);
  for (const Entry& e : entries_)
    for (const std::string& ext : e.extensions)
      if (EqualNoCase(ext, extension)) return Create(e.clsid, iid, obj);
  return E_NOTIMPL;
}

HRESULT CFilterList::CreateBySignature(const char* fileName, REFIID iid, void** obj) const {
  if (!fileName || !obj) return E_POINTER;
  if (const FormatDescriptor* format = SignatureOfFile(fileName)) {
    const CLSID& signed_ = *format->importer.clsid;
    const char* dot = std::strrchr(fileName, '.');
    const Entry* named = nullptr;
    // Finds the first entry with this extension, the same one that CreateByFileName would pick, so
    // that the two choices can be compared.
    for (const Entry& e : entries_)
      for (const std::string& ext : e.extensions)
        if (!named && dot && dot != fileName && EqualNoCase(ext, dot)) named = &e;
    // A PNG picture named photo.jpg lands here and gets the PNG class. If the list lacks the
    // signature's class, the name decides after all.
    if (!named || !(named->clsid == signed_))
      for (const Entry& e : entries_)
        if (e.clsid == signed_) {
          *obj = nullptr;
          return Create(e.clsid, iid, obj);
        }
  }
  return CreateByFileName(fileName, iid, obj);
}

namespace {

struct SharedList {
  std::mutex lock;
  std::unique_ptr<CFilterList> list;
  HRESULT outcome = S_OK;
  bool tried = false;
};

HRESULT GetShared(SharedList& shared, REFGUID category, const CFilterList** out) {
  std::lock_guard guard(shared.lock);
  if (!shared.tried) {
    // Set before the attempt, so a failure is not tried again: later callers get the stored
    // outcome and a null list. The lock is held throughout, so concurrent first callers wait for
    // the one build.
    shared.tried = true;
    try {
      auto list = std::make_unique<CFilterList>(category);
      shared.outcome = list->Fill();
      if (SUCCEEDED(shared.outcome)) shared.list = std::move(list);
    } catch (const std::bad_alloc&) {
      shared.outcome = E_OUTOFMEMORY;
    }
  }
  *out = shared.list.get();
  return shared.outcome;
}

}  // namespace

HRESULT ImportFilterList(const CFilterList** list) {
  static SharedList shared;
  return GetShared(shared, CATID_ZelImageImport, list);
}

HRESULT ExportFilterList(const CFilterList** list) {
  static SharedList shared;
  return GetShared(shared, CATID_ZelImageExport, list);
}

}  // namespace zel
