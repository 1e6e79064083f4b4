// ConfigureExport through the registered module, as a host calls it: the
// frame over one exporter or over all of them, and the settings streams it
// leaves in the host's storage.
#include <zelimgio/storage.h>

#include <algorithm>
#include <functional>

#include "query/queries.h"
#include "registry/registry_helpers.h"
#include "server/server_helpers.h"
#include "tests/pages/pages_test_support.h"

namespace {

using namespace zel::page_control;

// The index ConfigureExport takes counts the exporters from 1, so JPEG, the third, is 3. An index
// of -1 asks for all of them in one frame.
constexpr std::int32_t kJpegLine = 3;  // Targa, bitmap, JPEG, PNG

// A presenter that runs a function of the test on the open frame.
class FnPresenter : public ZelFramePresenter {
 public:
  explicit FnPresenter(std::function<void(ZelFrameView&)> fn) : fn_(std::move(fn)) {}
  // Returning S_OK without having pressed OK or Apply on the frame closes it as Cancel.
  HRESULT Present(ZelFrameView& frame) override {
    fn_(frame);
    return S_OK;
  }

 private:
  std::function<void(ZelFrameView&)> fn_;
};

// The buffer holds a 30-character stream name and its terminating null.
std::u16string NameOf(REFCLSID clsid) {
  OLECHAR name[31];
  zel::SettingsStreamName(clsid, name);
  return name;
}

// Each test drives the query object through Run, which installs a presenter and then calls
// ConfigureExport on storage_. The storage lasts for the whole test, so a later Run starts from
// the settings an earlier one left, and Streams, SizeOf and StoredQuality look at the result.
class Configure : public zeltest::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // CoCreateInstance finds the class through the registry, so registration has to come first.
    ASSERT_EQ(zeltest::CallModule("DllRegisterServer"), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ImageExportQuery, nullptr, CLSCTX_INPROC_SERVER,
                               IidOf<IZelImageExportQuery>(), query_.put_void()),
              S_OK);
    ASSERT_EQ(ZelCreateMemoryStorage(storage_.put()), S_OK);
  }
  void TearDown() override {
    // The last presenter stays installed after Run, and its function may refer to locals of a test
    // that has ended.
    ZelSetFramePresenter(nullptr);
    // CoFreeUnusedLibraries unloads only modules without live objects, so these references must go
    // before it.
    query_.reset();
    storage_.reset();
    CoFreeUnusedLibraries();
    // No exporter, page or site outlives the frame: the module can go.
    EXPECT_FALSE(ZelIsModuleLoaded(zeltest::ModuleFile().c_str()));
    RegistryTest::TearDown();
  }

  HRESULT Run(std::int32_t index, const std::string& script) {
    std::vector<ZelUserAction> actions;
    std::string error;
    EXPECT_TRUE(ZelParseUserScript(script, &actions, &error)) << error;
    ZelSetFramePresenter(ZelCreateScriptedPresenter(std::move(actions)));
    return query_->ConfigureExport(nullptr, index, storage_.get());
  }
  HRESULT Run(std::int32_t index, std::function<void(ZelFrameView&)> fn) {
    ZelSetFramePresenter(std::make_shared<FnPresenter>(std::move(fn)));
    return query_->ConfigureExport(nullptr, index, storage_.get());
  }

  std::vector<std::u16string> Streams() {
    std::vector<std::u16string> names;
    ComPtr<IEnumSTATSTG> elements;
    EXPECT_EQ(storage_->EnumElements(0, nullptr, 0, elements.put()), S_OK);
    STATSTG s;
    ULONG fetched = 0;
    // At the end of the enumeration Next gives S_FALSE and the loop stops. Each name it returned
    // belongs to the caller and is freed once copied.
    while (elements && elements->Next(1, &s, &fetched) == S_OK && fetched == 1) {
      names.emplace_back(s.pwcsName);
      CoTaskMemFree(s.pwcsName);
    }
    // Enumeration order is not part of the contract, so callers compare against sorted names.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns 0 for a stream that is missing as well as for an empty one.
  std::uint64_t SizeOf(const std::u16string& name) {
    ComPtr<IStream> stream;
    if (FAILED(storage_->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                    stream.put())))
      return 0;
    STATSTG s{};
    // The flag 1 is STATFLAG_NONAME: Stat allocates no name, so there is none to free.
    stream->Stat(&s, 1);
    return s.cbSize;
  }
  // The quality a JPEG exporter made from the storage writes with.
  int StoredQuality() {
    // With index -1 the exporter is picked by the file name, here its .jpg ending.
    ComPtr<IZelImageExport> exporter;
    EXPECT_EQ(query_->GetExportObject(zeltest::TempPath("stored.jpg").c_str(), -1, storage_.get(),
                                      exporter.put()),
              S_OK);
    ComPtr<IJpegExportCtrl> ctrl;
    // -1 cannot be mistaken for a quality, which is a BYTE.
    if (!exporter || FAILED(exporter.query(ctrl))) return -1;
    BYTE quality = 0;
    ctrl->get_Quality(&quality);
    return quality;
  }

  ComPtr<IZelImageExportQuery> query_;
  ComPtr<IStorage> storage_;
};

TEST_F(Configure, OneExporterWritesItsStreamOnlyWhenSomethingWasApplied) {
  struct Case {
    const char* script;
    bool written;
  };
  const Case kCases[] = {
      {"cancel", false},
      {"drag 203 40\ncancel", false},
      {"drag 203 40\napply\ncancel", true},
      {"drag 203 40\nok", true},
      {"type 204 40\nok", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    // A fresh storage keeps a stream written by one case from satisfying the next.
    storage_.reset();
    ASSERT_EQ(ZelCreateMemoryStorage(storage_.put()), S_OK);
    EXPECT_EQ(Run(kJpegLine, c.script), S_OK);
    if (!c.written) {
      EXPECT_TRUE(Streams().empty());
      continue;
    }
    std::u16string name = NameOf(CLSID_JpegExport);
    EXPECT_EQ(Streams(), std::vector<std::u16string>{name});
    // Storage element names are limited to 31 characters, too few for a GUID's 38-character braced
    // form.
    EXPECT_EQ(name.size(), 30u);
    EXPECT_EQ(name.find_first_of(u"{}"), std::u16string::npos);
    EXPECT_EQ(SizeOf(name), 32u);
    EXPECT_EQ(StoredQuality(), 40);
  }
}

TEST_F(Configure, OneExporterShowsTheStoredSettingsAndKeepsThemOnCancel) {
  ASSERT_EQ(Run(kJpegLine, "drag 203 40\nok"), S_OK);
  std::string shown;
  ASSERT_EQ(Run(kJpegLine,
                [&](ZelFrameView& frame) {
                  char text[8] = {};
                  GetDlgItemText(frame.PageWindow(), kQualityBox, text, sizeof text);
                  shown = text;
                }),
            S_OK);
  // An exporter without stored settings would show 75, so 40 must have come from the stream.
  EXPECT_EQ(shown, "40");
  EXPECT_EQ(StoredQuality(), 40);
}

TEST_F(Configure, AllExportersInOneFrameRewriteEveryStream) {
  std::vector<std::string> titles;
  auto record = [&](ZelFrameView& frame) {
    titles.clear();
    for (int i = 0; i < frame.PageCount(); ++i) titles.push_back(frame.PageTitle(i));
    EXPECT_EQ(frame.Caption(), "Export Image");
  };
  ASSERT_EQ(Run(-1, record), S_OK);  // closed as Cancel
  EXPECT_EQ(titles, (std::vector<std::string>{"&Targa", "&Bitmap", "&Jpeg", "&Png"}));
  std::vector<std::u16string> expected = {NameOf(CLSID_TargaExport), NameOf(CLSID_BitmapExport),
                                          NameOf(CLSID_JpegExport), NameOf(CLSID_PngExport)};
  std::sort(expected.begin(), expected.end());
  // Unlike the one-exporter form, this one writes all four streams even when closed as Cancel.
  EXPECT_EQ(Streams(), expected);
  EXPECT_EQ(SizeOf(NameOf(CLSID_TargaExport)), 21u);
  EXPECT_EQ(SizeOf(NameOf(CLSID_BitmapExport)), 17u);
  // The storage began empty, so this is the exporter's default.
  EXPECT_EQ(StoredQuality(), 75);

  // Every page gets every exporter and applies to those it knows.
  ASSERT_EQ(Run(-1, "page 3\ndrag 203 55\npage 1\nchoose 201 2\nok"), S_OK);
  EXPECT_EQ(Streams(), expected);
  EXPECT_EQ(StoredQuality(), 55);
  ComPtr<IZelImageExport> targa;
  ASSERT_EQ(query_->GetExportObject(zeltest::TempPath("stored.tga").c_str(), -1, storage_.get(),
                                    targa.put()),
            S_OK);
  BYTE type = 0;
  targa.try_query<ITargaExportCtrl>()->get_Type(&type);
  EXPECT_EQ(type, 16);

  // Cancel rewrites what was loaded.
  ASSERT_EQ(Run(-1, "page 3\ndrag 203 10\ncancel"), S_OK);
  // The drag to 10 was never applied, so the 55 loaded from the stream is written back.
  EXPECT_EQ(StoredQuality(), 55);
}

TEST_F(Configure, Failures) {
  EXPECT_EQ(Run(-2, "ok"), E_FAIL);
  EXPECT_EQ(Run(9, "ok"), E_INVALIDARG);
  // A missing control in the script fails the frame; nothing is written.
  EXPECT_EQ(Run(kJpegLine, "drag 203 40\nclick 999\nok"), E_INVALIDARG);
  EXPECT_TRUE(Streams().empty());

  // Unreadable stored settings fail the one-exporter form before any frame.
  ComPtr<IStream> bad;
  ASSERT_EQ(storage_->CreateStream(NameOf(CLSID_JpegExport).c_str(),
                                   STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                   bad.put()),
            S_OK);
  // Four bytes are too few for the 32-byte JPEG settings, so loading them fails.
  ASSERT_EQ(bad->Write("abcd", 4, nullptr), S_OK);
  // The stream was opened with exclusive sharing and must be closed before ConfigureExport can
  // open it.
  bad.reset();
  bool shown = false;
  EXPECT_EQ(Run(kJpegLine, [&](ZelFrameView&) { shown = true; }), E_FAIL);
  EXPECT_FALSE(shown);
  // The all-exporters form ignores them and writes the defaults over them.
  EXPECT_EQ(Run(-1, "ok"), S_OK);
  // The size going from 4 to 32 shows that the bad stream was replaced.
  EXPECT_EQ(SizeOf(NameOf(CLSID_JpegExport)), 32u);
  EXPECT_EQ(StoredQuality(), 75);
}

}  // namespace
