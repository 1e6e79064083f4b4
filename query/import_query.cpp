/*
 * Answers a host's import dialog: it supplies the filter string, then turns the chosen file and
 * filter line into an importer already opened on that file. Both jobs rest on the shared import
 * list, which FinalConstruct fetches before the other methods can use it. The older interface is
 * served by the newer GetImportObject.
 */
#include "framework/module_lock.h"
#include "platform/com_object.h"
#include "query/filter_list.h"
#include "query/queries.h"

namespace zel {

namespace {

class CImageImportQuery : public IZelImageImportQuery,
                          public IZelImageImportQueryOld,
                          public ModuleMember {
 public:
  using Interfaces = InterfaceList<IZelImageImportQuery, IZelImageImportQueryOld>;

  HRESULT FinalConstruct() { return ImportFilterList(&list_); }

  HRESULT GetImportFilterString(char** str, std::int32_t* fetched) override {
    return list_->GetFilterString(str, fetched, true);
  }

  HRESULT GetImportObject(const char* fileName, std::int32_t filterIndex,
                          IZelImageImport** obj) override {
    if (!fileName || !obj) return E_INVALIDARG;
    *obj = nullptr;
    ComPtr<IZelImageImport> importer;
    HRESULT hr = E_FAIL;
    // Filter line 1 is the all-images line: line k names list position k - 1.
    if (filterIndex >= 2)
      hr = list_->CreateByIndex(filterIndex - 1, IidOf<IZelImageImport>(), importer.put_void());
    if (FAILED(hr)) {
      hr = list_->CreateBySignature(fileName, IidOf<IZelImageImport>(), importer.put_void());
      if (FAILED(hr)) return hr;
    }
    hr = importer->InitImport(fileName);
    if (FAILED(hr)) return hr;
    *obj = importer.detach();
    return S_OK;
  }

  HRESULT GetImportObject(const char* fileName, std::int32_t filterIndex,
                          IZelImageImportOld** obj) override {
    ComPtr<IZelImageImport> importer;
    HRESULT hr = GetImportObject(fileName, filterIndex, importer.put());
    if (hr != S_OK) return hr;
    return importer->QueryInterface(IidOf<IZelImageImportOld>(), reinterpret_cast<void**>(obj));
  }

 private:
  const CFilterList* list_ = nullptr;
};
// `list_` is set in FinalConstruct alone; were that not detected, the methods would go through a
// null pointer.
static_assert(detail::HasFinalConstruct<CImageImportQuery>);

}  // namespace

HRESULT CreateImageImportQuery(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CImageImportQuery>(outer, iid, out);
}

}  // namespace zel
