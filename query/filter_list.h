// The list of the classes registered in one component category, with their
// filter text and extensions from the registry: the engine of both queries.
#pragma once

#include <zelimgio/zelimgio.h>

#include <string>
#include <vector>

namespace zel {

class CFilterList {
 public:
  struct Entry {
    CLSID clsid;
    std::string filter;                   // "Targa Files", under 128 characters
    std::vector<std::string> extensions;  // ".tga", each at most 7 characters
  };

  explicit CFilterList(REFGUID category) : category_(category) {}

  // Fills an empty list from the registry; a filled list is left alone.
  HRESULT Fill();
  // The filter string, allocated with CoTaskMemAlloc; `withAllLine` puts the
  // all-images line first.
  HRESULT GetFilterString(char** str, std::int32_t* fetched, bool withAllLine) const;
  HRESULT CreateByIndex(std::int32_t index, REFIID iid, void** obj) const;
  HRESULT CreateByFileName(const char* fileName, REFIID iid, void** obj) const;
  // The importer that the file's signature names when the extension names no
  // class of the list, or another one than the signature; otherwise as
  // CreateByFileName. A format without a signature (Targa) goes by its name.
  HRESULT CreateBySignature(const char* fileName, REFIID iid, void** obj) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  std::int32_t Count() const { return static_cast<std::int32_t>(entries_.size()); }

 private:
  static Entry ReadEntry(REFCLSID clsid);  // throws Errors

  GUID category_;
  std::vector<Entry> entries_;
  bool filled_ = false;
};

// The process-wide lists, each built once under its own lock; a failure to
// build one is remembered for the life of the process.
HRESULT ImportFilterList(const CFilterList** list);
HRESULT ExportFilterList(const CFilterList** list);

}  // namespace zel
