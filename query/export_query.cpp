/*
 * Serves the export side: it hands out the filter string, creates the exporter for a file name and
 * shows the property pages of one exporter or of all. The exporters come from the process-wide
 * export list, which FinalConstruct fetches and the other methods rely on. Settings live in the
 * caller's storage, in a stream named after the exporter's class id. They are loaded before an
 * exporter is handed out or shown, and only the configure calls write them back.
 */
#include <zelimgio/storage.h>
#include <zelimgio/ui.h>

#include <new>
#include <vector>

#include "framework/errors.h"
#include "framework/module_lock.h"
#include "platform/com_object.h"
#include "query/filter_list.h"
#include "query/queries.h"

namespace zel {

namespace {

constexpr DWORD kReadMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// STGM_CREATE replaces a stream of the same name, so shorter new settings leave no tail of the old
// ones.
constexpr DWORD kCreateMode = STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE;

// Opens the exporter's settings stream in `storage`; null when there is none.
ComPtr<IStream> OpenSettings(IStorage* storage, IPersistStream* persist) {
  CLSID clsid;
  if (FAILED(persist->GetClassID(&clsid))) return {};
  OLECHAR name[31];
  SettingsStreamName(clsid, name);
  ComPtr<IStream> stream;
  if (FAILED(storage->OpenStream(name, nullptr, kReadMode, 0, stream.put()))) return {};
  return stream;
}

// Creates the exporter's settings stream anew; null when it cannot be made.
ComPtr<IStream> CreateSettings(IStorage* storage, IPersistStream* persist) {
  CLSID clsid;
  if (FAILED(persist->GetClassID(&clsid))) return {};
  OLECHAR name[31];
  // The name comes from the class id alone, by the same call as in OpenSettings; otherwise saved
  // settings would not be found again.
  SettingsStreamName(clsid, name);
  ComPtr<IStream> stream;
  if (FAILED(storage->CreateStream(name, kCreateMode, 0, 0, stream.put()))) return {};
  return stream;
}

// A page list from GetPages, freed with the task allocator.
struct PageList {
  // Starts out null so that the destructor also works when GetPages was never reached;
  // CoTaskMemFree accepts null.
  CAUUID list{0, nullptr};
  PageList() = default;
  // A copy would free the same array twice.
  PageList(const PageList&) = delete;
  PageList& operator=(const PageList&) = delete;
  ~PageList() { CoTaskMemFree(list.pElems); }
};

constexpr OLECHAR kCaption[] = u"Export Image";

// Keeps no exporter between calls: each call creates its own and drops or hands over its
// reference, so settings pass from ConfigureExport to GetExportObject only through the storage.
class CImageExportQuery : public IZelImageExportQuery, public ModuleMember {
 public:
  using Interfaces = InterfaceList<IZelImageExportQuery>;

  // The other methods use `list_` without a null test, so an object whose FinalConstruct failed
  // must not be handed out.
  HRESULT FinalConstruct() { return ExportFilterList(&list_); }

  HRESULT GetExportFilterString(char** str, std::int32_t* fetched) override {
    return list_->GetFilterString(str, fetched, false);
  }

  HRESULT GetExportObject(const char* fileName, std::int32_t filterIndex, IStorage* storage,
                          IZelImageExport** obj) override {
    if (!fileName || !obj) return E_INVALIDARG;
    *obj = nullptr;
    ComPtr<IZelImageExport> exporter;
    HRESULT hr = E_FAIL;
    if (filterIndex >= 0)
      hr = list_->CreateByIndex(filterIndex, IidOf<IZelImageExport>(), exporter.put_void());
    if (FAILED(hr)) {
      hr = list_->CreateByFileName(fileName, IidOf<IZelImageExport>(), exporter.put_void());
      if (FAILED(hr)) return hr;
    }
    // Stored settings that are missing or unreadable leave the defaults.
    if (storage) {
      if (auto persist = exporter.try_query<IPersistStream>()) {
        if (auto stream = OpenSettings(storage, persist.get())) persist->Load(stream.get());
      }
    }
    // The caller's pointer is set only after this succeeds; on failure it stays null and the local
    // pointer releases the exporter.
    hr = exporter->InitExport(fileName);
    if (FAILED(hr)) return hr;
    *obj = exporter.detach();
    return S_OK;
  }

  HRESULT ConfigureExport(HWND owner, std::int32_t index, IStorage* storage) override {
    try {
      // Only -1 means all exporters. Other values are filter lines as CreateByIndex reads them: 0
      // and 1 both name the first exporter, and other negative values fail.
      return index == -1 ? ConfigureAll(owner, storage) : ConfigureOne(owner, index, storage);
    } catch (...) {
      return HResultFromCurrentException();
    }
  }

 private:
  // The frame over one exporter; its stream is written only when a page
  // changed the settings.
  HRESULT ConfigureOne(HWND owner, std::int32_t index, IStorage* storage) {
    ComPtr<IZelImageExport> exporter;
    HRESULT hr = list_->CreateByIndex(index, IidOf<IZelImageExport>(), exporter.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IPersistStream> persist;
    // Here IPersistStream is required, whereas GetExportObject merely passes over an exporter
    // without it.
    if (FAILED(hr = exporter.query(persist))) return hr;
    if (storage) {
      // A missing stream leaves the defaults, but one that fails to load ends the call before the
      // frame opens.
      if (auto stream = OpenSettings(storage, persist.get()))
        if (FAILED(hr = persist->Load(stream.get()))) return hr;
    }
    ComPtr<ISpecifyPropertyPages> specify;
    if (FAILED(hr = exporter.query(specify))) return hr;
    PageList pages;
    if (FAILED(hr = specify->GetPages(&pages.list))) return hr;
    // The frame edits this very object and returns once it is closed, so `persist` then sees the
    // changed settings.
    IUnknown* object = exporter.get();
    hr = OleCreatePropertyFrame(owner, 0, 0, kCaption, 1, &object, pages.list.cElems,
                                pages.list.pElems, 0, 0, nullptr);
    if (FAILED(hr)) return hr;
    // IsDirty answers S_FALSE for unchanged settings, which is also a success code, so the test
    // must be for S_OK itself.
    if (storage && persist->IsDirty() == S_OK) {
      if (auto stream = CreateSettings(storage, persist.get()))
        if (FAILED(hr = persist->Save(stream.get(), 1))) return hr;
    }
    return S_OK;
  }

  // One frame with every exporter's pages; every page gets every exporter.
  // Every stream is rewritten, whatever the user did.
  HRESULT ConfigureAll(HWND owner, IStorage* storage) {
    const std::int32_t count = list_->Count();
    // Entry k of the list is filter line k + 1.
    auto pagesOf = [this](std::int32_t entry, ComPtr<ISpecifyPropertyPages>* specify,
                          PageList* pages) {
      HRESULT hr =
          list_->CreateByIndex(entry + 1, IidOf<ISpecifyPropertyPages>(), specify->put_void());
      return SUCCEEDED(hr) ? (*specify)->GetPages(&pages->list) : hr;
    };
    // The first pass only counts pages, and its exporters are released round by round. The total
    // lets the second pass reserve its space up front.
    std::size_t pageTotal = 0;
    for (std::int32_t i = 0; i < count; ++i) {
      ComPtr<ISpecifyPropertyPages> specify;
      PageList pages;
      if (SUCCEEDED(pagesOf(i, &specify, &pages))) pageTotal += pages.list.cElems;
    }
    if (count == 0 || pageTotal == 0) return E_FAIL;

    std::vector<CLSID> pageIds;
    // `owned` holds the references and `objects` the same pointers in the plain array the frame
    // wants. Both are indexed by list entry, and `owned` must outlive the frame.
    std::vector<ComPtr<IUnknown>> owned;
    std::vector<IUnknown*> objects;
    try {
      pageIds.reserve(pageTotal);
      owned.resize(static_cast<std::size_t>(count));
      objects.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // An exporter that cannot be created or named no pages keeps its place
    // empty; the pages and the storage steps pass over it.
    for (std::int32_t i = 0; i < count; ++i) {
      ComPtr<ISpecifyPropertyPages> specify;
      PageList pages;
      if (FAILED(pagesOf(i, &specify, &pages))) continue;
      // Stays within the reserved space as long as the exporters name as many pages as in the
      // first pass.
      for (ULONG p = 0; p < pages.list.cElems; ++p) pageIds.push_back(pages.list.pElems[p]);
      // `specify` ends with this round, so a reference must move to `owned` to keep the exporter
      // alive for the frame.
      specify.query(owned[static_cast<std::size_t>(i)]);
      objects[static_cast<std::size_t>(i)] = owned[static_cast<std::size_t>(i)].get();
    }
    // Loading comes before the frame so that the pages start from the stored settings.
    if (storage) {
      for (const ComPtr<IUnknown>& o : owned)
        if (auto persist = o ? o.try_query<IPersistStream>() : ComPtr<IPersistStream>())
          if (auto stream = OpenSettings(storage, persist.get())) persist->Load(stream.get());
    }
    HRESULT hr =
        OleCreatePropertyFrame(owner, 0, 0, kCaption, static_cast<ULONG>(count), objects.data(),
                               static_cast<ULONG>(pageIds.size()), pageIds.data(), 0, 0, nullptr);
    if (storage) {
      for (const ComPtr<IUnknown>& o : owned)
        if (auto persist = o ? o.try_query<IPersistStream>() : ComPtr<IPersistStream>())
          if (auto stream = CreateSettings(storage, persist.get())) persist->Save(stream.get(), 1);
    }
    // This is the frame's own result; failures to load or save single streams do not show in it.
    return hr;
  }

  // Belongs to the process-wide list, so it is not freed here.
  const CFilterList* list_ = nullptr;
};
// If the trait stopped seeing FinalConstruct, `list_` could stay null, so the build stops instead.
static_assert(detail::HasFinalConstruct<CImageExportQuery>);

}  // namespace

HRESULT CreateImageExportQuery(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CImageExportQuery>(outer, iid, out);
}

}  // namespace zel
