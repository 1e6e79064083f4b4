// Module resources: each loaded module announces its table of data by type and
// id; strings, messages and version strings are read from it. Also the help
// call, which records requests and hands them to the host's viewer.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/builtin_classes.h"
#include "platform/entry.h"

namespace {

// The path is copied, but the table is borrowed: it must stay valid until the module withdraws,
// because lookups hand out pointers into it.
struct Announced {
  HMODULE module;
  std::string path;
  const ZelResource* table;
  std::size_t count;
};

// The mutex guards the list, not the tables its entries point to.
struct Resources {
  std::mutex mutex;
  std::vector<Announced> modules;
};
Resources& R() {
  static Resources* r = new Resources;  // modules withdraw from their destructors
  return *r;
}

struct Help {
  std::mutex mutex;
  ZelHelpViewer viewer = nullptr;
  void* context = nullptr;
  bool any = false;
  ZelHelpRequest last{};
  // Owns the text that last points to, since the caller's helpFile may be gone once WinHelpA has
  // returned.
  std::string file;
};
Help& H() {
  static Help* h = new Help;
  return *h;
}

}  // namespace

ZEL_API HRESULT ZelRegisterModule(HMODULE module, const char* path, const ZelResource* table,
                                  std::size_t count) try {
  // A module without resources may pass a null table, provided its count is zero.
  if (!module || !path || (count && !table)) return E_INVALIDARG;
  Resources& r = R();
  try {
    std::lock_guard guard(r.mutex);
    for (Announced& a : r.modules)
      if (a.module == module) {
        // Announcing a module again replaces its entry in place, so a module has one entry and
        // keeps its position in the search order.
        a = {module, path, table, count};
        return S_OK;
      }
    r.modules.push_back({module, path, table, count});
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_API void ZelUnregisterModule(HMODULE module) try {
  Resources& r = R();
  std::lock_guard guard(r.mutex);
  // A module that was never announced matches nothing, so withdrawing it is harmless.
  std::erase_if(r.modules, [&](const Announced& a) { return a.module == module; });
} catch (...) {
}

ZEL_API HMODULE ZelFindModule(const char* path) try {
  if (!path) return nullptr;
  Resources& r = R();
  std::lock_guard guard(r.mutex);
  // The match is exact, including case; the first module announced with that path wins.
  for (const Announced& a : r.modules)
    if (a.path == path) return a.module;
  return nullptr;
} catch (...) {
  return nullptr;
}

ZEL_API const ZelResource* ZelFindResource(HMODULE module, const char* type, std::uint32_t id) try {
  if (!type) return nullptr;
  Resources& r = R();
  std::lock_guard guard(r.mutex);
  for (const Announced& a : r.modules) {
    if (a.module != module) continue;
    // Entries without a type are passed over and the first match wins. The result points into the
    // module's own table and is used after the lock is gone, so it lives no longer than that
    // table.
    for (std::size_t i = 0; i < a.count; ++i)
      if (a.table[i].id == id && a.table[i].type && !std::strcmp(a.table[i].type, type))
        return &a.table[i];
  }
  return nullptr;
} catch (...) {
  return nullptr;
}

ZEL_API DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size) try {
  if (!path || !size) return 0;
  Resources& r = R();
  std::lock_guard guard(r.mutex);
  for (const Announced& a : r.modules) {
    // For example, a path of 20 characters with size 8 copies 7, terminates at index 7 and returns
    // 7.
    if (a.module != module) continue;
    // Truncated like the platform's: as much as fits, always terminated.
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(a.path.size(), size - 1));
    std::memcpy(path, a.path.data(), n);
    path[n] = 0;
    return n;
  }
  // An unknown module leaves an empty string, not the buffer's old content.
  path[0] = 0;
  return 0;
} catch (...) {
  return 0;
}

ZEL_API int LoadStringA(HINSTANCE module, std::uint32_t id, char* buffer, int size) try {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  const ZelResource* res = ZelFindResource(module, "STRING", id);
  if (!res || !res->data) return 0;
  auto* text = static_cast<const char*>(res->data);
  // The resource's size bounds the scan, so its text needs no terminating zero. Ten unterminated
  // bytes read into a buffer of 6 give n = 5 plus the zero.
  std::size_t n =
      std::min<std::size_t>(strnlen(text, res->size), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return static_cast<int>(n);
} catch (...) {
  return 0;
}

ZEL_API DWORD ZelFormatModuleMessage(HMODULE module, DWORD id, char* buffer, DWORD size) try {
  if (!buffer || !size) return 0;
  buffer[0] = 0;
  const ZelResource* res = ZelFindResource(module, "MESSAGETABLE", 1);
  if (!res || !res->data) return 0;
  auto* messages = static_cast<const ZelMessage*>(res->data);
  // The resource's size is in bytes, so the division gives the number of whole messages.
  for (std::size_t i = 0; i < res->size / sizeof(ZelMessage); ++i) {
    if (messages[i].id != id || !messages[i].text) continue;
    std::size_t n = std::strlen(messages[i].text);
    // Unlike LoadStringA this does not truncate: a text of 10 characters needs a size of 11, and
    // with less the buffer stays empty and the answer is 0.
    if (n + 1 > size) return 0;
    std::memcpy(buffer, messages[i].text, n + 1);
    return static_cast<DWORD>(n);
  }
  return 0;
} catch (...) {
  return 0;
}

ZEL_API const char* ZelGetVersionString(HMODULE module, const char* name) try {
  if (!name) return nullptr;
  const ZelResource* res = ZelFindResource(module, "VERSION", 1);
  if (!res || !res->data) return nullptr;
  auto* strings = static_cast<const ZelVersionString*>(res->data);
  // The string returned belongs to the module's table; the caller does not free it.
  for (std::size_t i = 0; i < res->size / sizeof(ZelVersionString); ++i)
    if (strings[i].name && !std::strcmp(strings[i].name, name)) return strings[i].value;
  return nullptr;
} catch (...) {
  return nullptr;
}

ZEL_API BOOL WinHelpA(void* window, const char* helpFile, std::uint32_t command,
                      std::uintptr_t data) try {
  Help& h = H();
  ZelHelpViewer viewer;
  void* context;
  ZelHelpRequest request;
  {
    std::lock_guard guard(h.mutex);
    try {
      // A failed copy returns before last is touched, so the previous request stays the recorded
      // one.
      h.file = helpFile ? helpFile : "";
    } catch (...) {
      return false;
    }
    h.last = {window, h.file.c_str(), command, data};
    h.any = true;
    viewer = h.viewer;
    context = h.context;
    request = h.last;
  }
  // The viewer runs after the lock is released, so it may call back into these help functions.
  // Without a viewer the request is just recorded and counts as a success.
  return viewer ? viewer(&request, context) : true;
} catch (...) {
  return 0;
}

ZEL_API void ZelSetHelpViewer(ZelHelpViewer viewer, void* context) try {
  Help& h = H();
  std::lock_guard guard(h.mutex);
  // Both change under one lock, so WinHelpA picks up a viewer with its own context.
  h.viewer = viewer;
  h.context = context;
} catch (...) {
}

ZEL_API BOOL ZelLastHelpRequest(ZelHelpRequest* request) try {
  Help& h = H();
  std::lock_guard guard(h.mutex);
  // Before the first WinHelpA call there is nothing to report, and the caller's structure is left
  // untouched.
  if (!request || !h.any) return false;
  *request = h.last;
  return true;
} catch (...) {
  return 0;
}
