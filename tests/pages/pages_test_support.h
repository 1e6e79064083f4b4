// Shared pieces of the page tests: the module's resources announced for the
// test program, a recording page site, settings objects that log their calls,
// and a page activated under a parent window like the frame does it.
#pragma once

#include <gtest/gtest.h>
#include <zelimgio/ui.h>

#include <string>
#include <vector>

#include "formats/bitmap/bitmap_export.h"
#include "formats/jpeg/jpeg_export.h"
#include "formats/png/png_export.h"
#include "formats/targa/targa_export.h"
#include "pages/pages.h"
#include "platform/com_object.h"
#include "server/module.h"
#include "support/test_support.h"

namespace pagetest {

// The pages look up their templates in the module they are linked into: here
// the test program, which announces the module's resource table for itself.
inline void AnnounceResources() {
  auto table = zel::server::ModuleResources();
  ZelRegisterModule(zel::PageModule(), "test_pages", table.data(), table.size());
}

// Stands in for the frame. It keeps the flags of each status change, so that a test can count the
// notices and tell which site received them.
class CSite : public IPropertyPageSite {
 public:
  using Interfaces = zel::InterfaceList<IPropertyPageSite>;
  HRESULT OnStatusChange(DWORD flags) override {
    statusChanges.push_back(flags);
    return S_OK;
  }
  HRESULT GetLocaleID(LCID* locale) override {
    *locale = 0;
    return S_OK;
  }
  HRESULT GetPageContainer(IUnknown** c) override { return E_NOTIMPL; }
  // S_FALSE says that the site did not use the key, so the page's own answer decides.
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }
  std::vector<DWORD> statusChanges;
};

// JPEG settings that answer what they are given and log every call.
class CFakeJpeg : public IJpegExportCtrl {
 public:
  using Interfaces = zel::InterfaceList<IJpegExportCtrl>;
  HRESULT get_Quality(BYTE* v) override { return Get("Quality", v, quality); }
  HRESULT put_Quality(BYTE v) override { return Put("Quality", v); }
  HRESULT get_DCTMethod(LONG* v) override {
    // Fails but still stores a value and logs the call, so the order of the reads stays the same
    // as in the good case.
    if (failDct) {
      *v = 0;
      log->push_back(name + " get_DCTMethod");
      return E_FAIL;
    }
    return Get("DCTMethod", v, dct);
  }
  HRESULT put_DCTMethod(LONG v) override { return Put("DCTMethod", v); }
  HRESULT get_Smoothing(LONG* v) override { return Get("Smoothing", v, smoothing); }
  HRESULT put_Smoothing(LONG v) override { return Put("Smoothing", v); }
  // The four flags read as 0 whatever was put before.
  HRESULT get_Baseline(LONG* v) override { return Get("Baseline", v, 0L); }
  HRESULT put_Baseline(LONG v) override { return Put("Baseline", v); }
  HRESULT get_Grayscale(LONG* v) override { return Get("Grayscale", v, 0L); }
  HRESULT put_Grayscale(LONG v) override { return Put("Grayscale", v); }
  HRESULT get_Progressive(LONG* v) override { return Get("Progressive", v, 0L); }
  HRESULT put_Progressive(LONG v) override { return Put("Progressive", v); }
  HRESULT get_Optimized(LONG* v) override { return Get("Optimized", v, 0L); }
  HRESULT put_Optimized(LONG v) override { return Put("Optimized", v); }

  // T is the type of the property, BYTE or LONG, and the field's value is converted to it.
  template <class T, class U>
  HRESULT Get(const char* what, T* out, U value) {
    *out = static_cast<T>(value);
    log->push_back(name + " get_" + what);
    return S_OK;
  }
  // Only logs: the fields keep their values, so the refresh after Apply reads the old settings
  // again.
  HRESULT Put(const char* what, LONG value) {
    log->push_back(name + " put_" + what + "(" + std::to_string(value) + ")");
    return S_OK;
  }

  std::string name = "jpeg";
  // Must be set before the page opens, since each getter and setter uses it unchecked. The vector
  // belongs to the test body, which ends before TearDown, so taking the page down must not call
  // the fake.
  std::vector<std::string>* log = nullptr;
  BYTE quality = 75;
  LONG dct = 0, smoothing = 0;
  bool failDct = false;
};

// PNG settings with a compression that no exporter would hold.
class CFakePng : public IPngExportCtrl {
 public:
  using Interfaces = zel::InterfaceList<IPngExportCtrl>;
  HRESULT get_Compression(LONG* v) override {
    *v = compression;
    return S_OK;
  }
  HRESULT put_Compression(LONG v) override {
    puts.push_back("Compression(" + std::to_string(v) + ")");
    return S_OK;
  }
  HRESULT get_Interlaced(LONG* v) override {
    *v = interlaced;
    return S_OK;
  }
  HRESULT put_Interlaced(LONG v) override {
    puts.push_back("Interlaced(" + std::to_string(v) + ")");
    return S_OK;
  }
  LONG compression = 12, interlaced = 0;
  std::vector<std::string> puts;
};

// Creates an Impl without an outer object and returns its I. The pointer stored through impl is
// the same object as its concrete class; it holds no reference and is good only while some ComPtr
// keeps the object. If creation fails, the test is marked failed and both pointers are null.
template <class I, class Impl>
ComPtr<I> Make(Impl** impl = nullptr) {
  ComPtr<I> p;
  EXPECT_EQ(zel::MakeObject<Impl>(nullptr, IidOf<I>(), p.put_void()), S_OK);
  if (impl) *impl = static_cast<Impl*>(p.get());
  return p;
}

inline constexpr ZelDialogTemplate kParent = {
    WS_POPUP | WS_VISIBLE | DS_SETFONT, 0, 0, 0, 300, 200, "parent", "MS Sans Serif", 8, {}};
inline INT_PTR ParentProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

using Factory = HRESULT (*)(IUnknown*, REFIID, void**);

// One page with a site and objects, activated under a parent dialog.
class PageTest : public ::testing::Test {
 protected:
  // Runs before each test, so none depends on a table that an earlier one registered.
  void SetUp() override { AnnounceResources(); }
  void TearDown() override {
    // The order matters: the page's window goes while its parent still exists, then the page gives
    // up its site, then the page is released, and the parent goes last. A test may have reset
    // page_ itself.
    if (page_) {
      page_->Deactivate();
      page_->SetPageSite(nullptr);
    }
    page_.reset();
    if (parent_ && IsWindow(parent_)) DestroyWindow(parent_);
  }

  // Follows the order of the frame: site, objects, activation. The objects are borrowed, so the
  // caller holds them. A failed ASSERT leaves only this function, not the test that called it.
  void Open(Factory create, std::vector<IUnknown*> objects) {
    ASSERT_EQ(create(nullptr, IidOf<IPropertyPage>(), page_.put_void()), S_OK);
    site_ = Make<IPropertyPageSite, CSite>(&siteImpl_);
    ASSERT_EQ(page_->SetPageSite(site_.get()), S_OK);
    IUnknown* none = nullptr;
    // data() of an empty vector may be null, and the page answers a null array with E_POINTER, so
    // an empty list passes the address of a null entry.
    ASSERT_EQ(page_->SetObjects(static_cast<ULONG>(objects.size()),
                                objects.empty() ? &none : objects.data()),
              S_OK);
    Activate();
  }
  void Activate() {
    // Made once and reused, so a test can deactivate the page and activate it again under the same
    // parent.
    if (!parent_) parent_ = CreateDialogIndirectParam(nullptr, &kParent, nullptr, &ParentProc, 0);
    ASSERT_NE(parent_, nullptr);
    RECT rect = {10, 20, 410, 220};
    ASSERT_EQ(page_->Activate(parent_, &rect, 1), S_OK);
    ASSERT_EQ(page_->Show(SW_SHOW), S_OK);
  }
  // The page's window is found as the parent's child with id 0; the result is null while the page
  // is not active.
  HWND Window() const { return GetDlgItem(parent_, 0); }
  HWND Item(int id) const { return GetDlgItem(Window(), id); }
  std::string Text(int id) const {
    // Holds 63 characters and the zero; longer texts would be cut.
    char b[64] = {};
    GetWindowText(Item(id), b, sizeof b);
    return b;
  }
  LRESULT Position(int id) const { return SendMessage(Item(id), TBM_GETPOS, 0, 0); }
  bool Checked(int id) const { return SendMessage(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  LRESULT Selection(int id) const { return SendMessage(Item(id), CB_GETCURSEL, 0, 0); }
  // Only S_OK means dirty; S_FALSE, and an error too, count as clean.
  bool Dirty() const { return page_->IsPageDirty() == S_OK; }
  // Counts from the last Open, which makes a new site.
  std::size_t Notices() const { return siteImpl_->statusChanges.size(); }

  ComPtr<IPropertyPage> page_;
  ComPtr<IPropertyPageSite> site_;
  // Borrowed from site_, which keeps the object alive.
  CSite* siteImpl_ = nullptr;
  HWND parent_ = nullptr;
};

}  // namespace pagetest
