#include <zelimgio/storage.h>

#include "framework/module_lock.h"
#include "platform/com_object.h"
#include "query/filter_list.h"
#include "query/queries.h"

namespace zel {

void SettingsStreamName(REFCLSID clsid, OLECHAR (&name)[31]) {
  char text[39];
  ZelGuidToText(clsid, text);
  for (int i = 0; i < 30; ++i) name[i] = static_cast<OLECHAR>(text[i + 1]);
  name[30] = 0;
}

namespace {

constexpr DWORD kReadMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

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

class CImageExportQuery : public IZelImageExportQuery, public ModuleMember {
 public:
  using Interfaces = InterfaceList<IZelImageExportQuery>;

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
    hr = exporter->InitExport(fileName);
    if (FAILED(hr)) return hr;
    *obj = exporter.detach();
    return S_OK;
  }

  HRESULT ConfigureExport(HWND owner, std::int32_t index, IStorage* storage) override {
    return E_NOTIMPL;
  }

 private:
  const CFilterList* list_ = nullptr;
};

}  // namespace

HRESULT CreateImageExportQuery(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CImageExportQuery>(outer, iid, out);
}

}  // namespace zel
