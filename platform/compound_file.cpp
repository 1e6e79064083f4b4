// The compound-file codec of the platform's storage, through libgsf: the
// element tree to and from the bytes of a structured-storage file. Built as
// libzelplatform-storage.so, which libzelplatform loads on first use.
#include <gsf/gsf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/storage_tree.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZEL_LEAK_CHECKS 1
#endif
#endif
#if defined(ZEL_LEAK_CHECKS)
#include <sanitizer/lsan_interface.h>
#endif

namespace zel::storage {

namespace {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObj = std::unique_ptr<T, Unref<T>>;

void Silent(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libgsf reports damaged files through GLib's log as well as through its
// results, partly without a log domain; the library never writes to the
// terminal, so those domains are muted (GLib's own stay as they are).
void GsfReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    constexpr auto kLevels =
        GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libgsf", "libgsf:msole", static_cast<const char*>(nullptr)})
      g_log_set_handler(domain, kLevels, Silent, nullptr);
  });
}

// A class identifier on disk: three little-endian fields, then eight bytes.
void ClsidToBytes(const CLSID& id, guint8* b) {
  for (int i = 0; i < 4; ++i) b[i] = guint8(id.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[4 + i] = guint8(id.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[6 + i] = guint8(id.Data3 >> (8 * i));
  std::memcpy(b + 8, id.Data4, 8);
}

CLSID ClsidFromBytes(const guint8* b) {
  CLSID id;
  id.Data1 = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
             std::uint32_t(b[3]) << 24;
  id.Data2 = std::uint16_t(b[4] | b[5] << 8);
  id.Data3 = std::uint16_t(b[6] | b[7] << 8);
  std::memcpy(id.Data4, b + 8, 8);
  return id;
}

// Bytes of stream data a file can still account for: a sound file's streams
// never add up to more than the file, so cross-linked chains cannot make
// loading allocate more than that.
struct Budget {
  std::uint64_t left;
};

HRESULT LoadChildren(GsfInfile* dir, Node* node, int depth, Budget* budget) {
  if (depth > kMaxDepth) return STG_E_DOCFILECORRUPT;
  int count = gsf_infile_num_children(dir);
  if (count < 0) return STG_E_DOCFILECORRUPT;
  node->children.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    GObj<GsfInput> child(gsf_infile_child_by_index(dir, i));
    if (!child) return STG_E_DOCFILECORRUPT;
    auto element = std::make_shared<Node>();

    const char* utf8 = gsf_input_name(child.get());
    if (!utf8 || !*utf8) return STG_E_DOCFILECORRUPT;
    glong units = 0;
    gunichar2* utf16 = g_utf8_to_utf16(utf8, -1, nullptr, &units, nullptr);
    if (!utf16) return STG_E_DOCFILECORRUPT;
    element->name.assign(reinterpret_cast<const char16_t*>(utf16), static_cast<std::size_t>(units));
    g_free(utf16);
    // Every element loaded must be reachable by its name.
    std::u16string checked;
    if (FAILED(CheckName(element->name.c_str(), &checked)) || checked != element->name)
      return STG_E_DOCFILECORRUPT;

    int grandchildren =
        GSF_IS_INFILE(child.get()) ? gsf_infile_num_children(GSF_INFILE(child.get())) : -1;
    if (grandchildren >= 0) {
      element->isStorage = true;
      guint8 clsid[16];
      if (GSF_IS_INFILE_MSOLE(child.get()) &&
          gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child.get()), clsid))
        element->clsid = ClsidFromBytes(clsid);
      if (HRESULT hr = LoadChildren(GSF_INFILE(child.get()), element.get(), depth + 1, budget);
          FAILED(hr))
        return hr;
    } else {
      gsf_off_t size = gsf_input_size(child.get());
      if (size < 0 || static_cast<std::uint64_t>(size) > budget->left ||
          static_cast<std::uint64_t>(size) > kMaxStreamBytes)
        return STG_E_DOCFILECORRUPT;
      budget->left -= static_cast<std::uint64_t>(size);
      element->data.resize(static_cast<std::size_t>(size));
      std::size_t done = 0;
      while (done < element->data.size()) {
        std::size_t n = std::min<std::size_t>(element->data.size() - done, 1u << 16);
        if (!gsf_input_read(child.get(), n, element->data.data() + done))
          return STG_E_DOCFILECORRUPT;
        done += n;
      }
    }
    node->children.push_back(std::move(element));
  }
  std::sort(node->children.begin(), node->children.end(),
            [](const NodePtr& a, const NodePtr& b) { return NameLess(a->name, b->name); });
  for (std::size_t i = 1; i < node->children.size(); ++i)
    if (SameName(node->children[i - 1]->name, node->children[i]->name)) return STG_E_DOCFILECORRUPT;
  return S_OK;
}

HRESULT SaveChildren(GsfOutfile* dir, const Node& node) {
  for (const NodePtr& c : node.children) {
    gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(c->name.data()),
                                  static_cast<glong>(c->name.size()), nullptr, nullptr, nullptr);
    if (!utf8) return STG_E_INVALIDNAME;
    GObj<GsfOutput> child(gsf_outfile_new_child(dir, utf8, c->isStorage));
    g_free(utf8);
    if (!child) return STG_E_WRITEFAULT;
    HRESULT hr = S_OK;
    if (c->isStorage) {
      if (!(c->clsid == GUID_NULL)) {
        guint8 clsid[16];
        ClsidToBytes(c->clsid, clsid);
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(child.get()), clsid);
      }
      hr = SaveChildren(GSF_OUTFILE(child.get()), *c);
    } else if (!c->data.empty() && !gsf_output_write(child.get(), c->data.size(), c->data.data())) {
      hr = STG_E_WRITEFAULT;
    }
    if (!gsf_output_close(child.get()) && SUCCEEDED(hr)) hr = STG_E_WRITEFAULT;
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Load(const BYTE* data, std::size_t size, Node* root) {
  GsfReady();
  GObj<GsfInput> input(gsf_input_memory_new(data, static_cast<gsf_off_t>(size), FALSE));
  if (!input) return STG_E_INSUFFICIENTMEMORY;
  GError* error = nullptr;
  GObj<GsfInfile> ole;
  {
#if defined(ZEL_LEAK_CHECKS)
    // libgsf loses a few directory entries of its own when it refuses a
    // damaged directory (some hundred bytes per file); leak checks leave
    // that call out and keep watching everything else.
    __lsan::ScopedDisabler libgsfRefusals;
#endif
    ole.reset(gsf_infile_msole_new(input.get(), &error));
  }
  if (error) g_error_free(error);
  if (!ole) return STG_E_DOCFILECORRUPT;
  guint8 clsid[16];
  if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(ole.get()), clsid))
    root->clsid = ClsidFromBytes(clsid);
  Budget budget{size};
  try {
    return LoadChildren(ole.get(), root, 0, &budget);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT Save(const Node& root, std::vector<BYTE>* out) {
  GsfReady();
  GObj<GsfOutput> sink(gsf_output_memory_new());
  if (!sink) return STG_E_INSUFFICIENTMEMORY;
  GObj<GsfOutfile> ole(gsf_outfile_msole_new(sink.get()));
  if (!ole) return STG_E_INSUFFICIENTMEMORY;
  if (!(root.clsid == GUID_NULL)) {
    guint8 clsid[16];
    ClsidToBytes(root.clsid, clsid);
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole.get()), clsid);
  }
  HRESULT hr = SaveChildren(ole.get(), root);
  if (!gsf_output_close(GSF_OUTPUT(ole.get())) && SUCCEEDED(hr)) hr = STG_E_WRITEFAULT;
  if (SUCCEEDED(hr)) {
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()));
    gsf_off_t size = gsf_output_size(sink.get());
    if (!bytes || size <= 0) {
      hr = STG_E_WRITEFAULT;
    } else {
      try {
        out->assign(bytes, bytes + size);
      } catch (...) {
        hr = STG_E_INSUFFICIENTMEMORY;
      }
    }
  }
  if (!gsf_output_is_closed(sink.get())) gsf_output_close(sink.get());
  return hr;
}

constexpr CompoundCodec kCodec = {kCompoundCodecVersion, Load, Save};

}  // namespace

}  // namespace zel::storage

ZEL_API const zel::storage::CompoundCodec* ZelStorageCompoundCodec() {
  return &zel::storage::kCodec;
}
