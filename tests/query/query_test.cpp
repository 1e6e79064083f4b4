// The import and export queries through the registered module, as a host
// reaches them.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zelimgio/storage.h>

#include <filesystem>
#include <string>

#include "query/queries.h"
#include "server/server_helpers.h"

namespace {

// Each filter line is a description and its patterns, both closed by a bar. Counted from 1 the
// lines are all images, Targa, bitmap, JPEG and PNG, and the index given to GetImportObject refers
// to this count: 3 is the bitmap reader, 5 the PNG reader.
constexpr char kImportFilters[] =
    "Image files (*.tga;*.bmp;*.dib;*.jpg;*.png)|*.tga;*.bmp;*.dib;*.jpg;*.png|"
    "Targa Files (*.tga)|*.tga|Windows Bitmap Files (*.bmp;*.dib)|*.bmp;*.dib|"
    "JPEG Files (*.jpg)|*.jpg|PNG Files (*.png)|*.png|";
constexpr char kExportFilters[] =
    "Targa Files (*.tga)|*.tga|Windows Bitmap Files (*.bmp;*.dib)|*.bmp;*.dib|"
    "JPEG Files (*.jpg)|*.jpg|PNG Files (*.png)|*.png|";

// A GUID in braces takes 38 characters, and the 39th holds the terminator.
std::string Text(REFGUID g) {
  char t[39];
  ZelGuidToText(g, t);
  return t;
}

// Registers the module's classes afresh for each test and creates the queries through
// CoCreateInstance. The lists behind the queries live as long as the loaded module, so a test that
// changes the registry must do so before its first query or unload the module in between.
class QueryTest : public zeltest::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(zeltest::CallModule("DllRegisterServer"), S_OK);
  }
  void TearDown() override {
    // The test's own pointers are gone by now, so the module can be unloaded. Otherwise the next
    // test in this process could meet lists read from this test's registry.
    CoFreeUnusedLibraries();  // the module and its lists go with it
    RegistryTest::TearDown();
  }

  static ComPtr<IZelImageImportQuery> ImportQuery() {
    ComPtr<IZelImageImportQuery> q;
    // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
    EXPECT_EQ(CoCreateInstance(CLSID_ImageImportQuery, nullptr, CLSCTX_INPROC_SERVER,
                               IidOf<IZelImageImportQuery>(), q.put_void()),
              S_OK);
    return q;
  }
  static ComPtr<IZelImageExportQuery> ExportQuery() {
    ComPtr<IZelImageExportQuery> q;
    EXPECT_EQ(CoCreateInstance(CLSID_ImageExportQuery, nullptr, CLSCTX_INPROC_SERVER,
                               IidOf<IZelImageExportQuery>(), q.put_void()),
              S_OK);
    return q;
  }
  // Taking the getter as a member pointer lets one helper serve the current import, old import and
  // export interfaces.
  template <class Q, class Get>
  static std::string Filters(Q* q, Get get) {
    char* s = nullptr;
    // Starts at -1, which no text length equals, so a getter that leaves the count unset fails the
    // comparison below.
    std::int32_t n = -1;
    EXPECT_EQ((q->*get)(&s, &n), S_OK);
    std::string text = s ? s : "";
    // The count leaves out the terminator.
    EXPECT_EQ(n, std::int32_t(text.size()));
    // The caller owns the returned string; it has been copied into text before it is freed here.
    CoTaskMemFree(s);
    return text;
  }
  // A copy of a test image under a name of the test's choice.
  static std::string Copy(const std::string& data, const std::string& name) {
    std::string path = zeltest::TempPath(name);
    // The name may contain folders, as "choice/a.b/picture" does, and copy_file does not create
    // them.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(zeltest::DataPath(data), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }
};

TEST_F(QueryTest, FilterStrings) {
  auto iq = ImportQuery();
  auto eq = ExportQuery();
  EXPECT_EQ(Filters(iq.get(), &IZelImageImportQuery::GetImportFilterString), kImportFilters);
  EXPECT_EQ(Filters(eq.get(), &IZelImageExportQuery::GetExportFilterString), kExportFilters);
  EXPECT_EQ(iq->GetImportFilterString(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(eq->GetExportFilterString(nullptr, nullptr), E_POINTER);
  // The old interface is asked of the same object and must give the same text as the current one.
  ComPtr<IZelImageImportQueryOld> old = iq.try_query<IZelImageImportQueryOld>();
  ASSERT_TRUE(old);
  EXPECT_EQ(Filters(old.get(), &IZelImageImportQueryOld::GetImportFilterString), kImportFilters);
  EXPECT_TRUE(iq.try_query<IMarshal>());
}

TEST_F(QueryTest, ImporterChoice) {
  std::string tga = Copy("targa/pil_rgb24.tga", "choice/picture.tga");
  std::string png = Copy("png/pngsuite/basn2c08.png", "choice/PICTURE.PNG");
  std::string dotted = Copy("targa/pil_rgb24.tga", "choice/a.b/picture");
  const struct {
    const char* what;
    std::string file;
    std::int32_t index;
    HRESULT expected;
  } cases[] = {
      {"extension in capitals", png, 0, S_OK},
      {"filter line 2 is Targa", tga, 2, S_OK},
      {"filter line 3 is the bitmap reader, whatever the extension", tga, 3, E_FAIL},
      {"line beyond the last falls back to the extension", tga, 99, S_OK},
      {"no extension", zeltest::TempPath("choice/noext"), 1, E_INVALIDARG},
      {"unknown extension", zeltest::TempPath("choice/a.xyz"), 1, E_NOTIMPL},
      {"only dot first", ".tga", 1, E_INVALIDARG},
      {"dot in a folder name", dotted, 0, E_NOTIMPL},
  };
  auto q = ImportQuery();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IZelImageImport> importer;
    EXPECT_EQ(q->GetImportObject(c.file.c_str(), c.index, importer.put()), c.expected);
    EXPECT_EQ(bool(importer), c.expected == S_OK);
    if (importer) {
      // An importer handed out has already opened its file, so it must report stateReady without a
      // further call.
      std::int32_t state = -1;
      importer->GetImportState(&state, nullptr, nullptr);
      EXPECT_EQ(state, stateReady);
    }
  }
  ComPtr<IZelImageImport> none;
  EXPECT_EQ(q->GetImportObject(nullptr, 0, none.put()), E_INVALIDARG);
  EXPECT_EQ(q->GetImportObject(tga.c_str(), 0, static_cast<IZelImageImport**>(nullptr)),
            E_INVALIDARG);

  auto old = q.try_query<IZelImageImportQueryOld>();
  ComPtr<IZelImageImportOld> oldImporter;
  EXPECT_EQ(old->GetImportObject(tga.c_str(), 0, oldImporter.put()), S_OK);
  EXPECT_TRUE(oldImporter);
}

// By the file's signature where the extension names no importer or another
// format; a Targa file, which has no signature, goes by its name.
TEST_F(QueryTest, ImporterChoiceBySignature) {
  // The width shows which picture was really opened: 61 for the JPEG, 32 for the PNG, 0 when there
  // is no importer. The two Targa rows differ because .png names an importer, which then fails on
  // the content, while .jpeg is on no filter line and the content offers no signature to go by.
  const struct {
    const char* data;
    const char* name;
    std::int32_t index;
    HRESULT expected;
    std::int32_t width;
  } cases[] = {
      {"jpeg/cj_420.jpg", "x.jpeg", 1, S_OK, 61},
      {"jpeg/cj_420.jpg", "x.jpe", 1, S_OK, 61},
      {"jpeg/cj_420.jpg", "UP.JPEG", 0, S_OK, 61},
      {"jpeg/cj_420.jpg", "noext", 1, S_OK, 61},
      {"png/pngsuite/basn2c08.png", "misnamed.jpg", 1, S_OK, 32},
      {"png/pngsuite/basn2c08.png", "misnamed.tga", 99, S_OK, 32},
      {"jpeg/cj_420.jpg", "misnamed.png", 1, S_OK, 61},
      // An explicit filter line is the host's choice: the PNG line reads no JPEG.
      {"jpeg/cj_420.jpg", "line.jpeg", 5, E_FAIL, 0},
      {"targa/pil_rgb24.tga", "targa.png", 1, E_FAIL, 0},
      {"targa/pil_rgb24.tga", "targa.jpeg", 1, E_NOTIMPL, 0},
  };
  auto q = ImportQuery();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Copy(c.data, std::string("signature/") + c.name);
    ComPtr<IZelImageImport> importer;
    EXPECT_EQ(q->GetImportObject(file.c_str(), c.index, importer.put()), c.expected);
    std::int32_t width = 0;
    if (importer) importer->GetImageDimensions(&width, nullptr);
    EXPECT_EQ(width, c.width);
  }
  // A missing file with an extension no importer lists fails as before.
  ComPtr<IZelImageImport> none;
  // With no file there is no signature to read, so the unlisted extension alone decides.
  EXPECT_EQ(q->GetImportObject(zeltest::TempPath("signature/gone.jpeg").c_str(), 1, none.put()),
            E_NOTIMPL);
}

TEST_F(QueryTest, ExporterChoice) {
  BYTE pixels[4 * 4] = {};
  // Returns the format found in the written file, or the failed HRESULT as decimal text, so that
  // one string comparison covers both outcomes.
  auto written = [&](std::int32_t index, const std::string& name) {
    auto q = ExportQuery();
    std::string path = zeltest::TempPath(name);
    ComPtr<IZelImageExport> exporter;
    HRESULT hr = q->GetExportObject(path.c_str(), index, nullptr, exporter.put());
    if (FAILED(hr)) return std::to_string(hr);
    EXPECT_EQ(exporter->StartWriting(pixels, 2, 2), S_OK);
    // Writing must have ended and the exporter be released before the file is read back.
    exporter->WaitWriting(INFINITE, nullptr);
    exporter = nullptr;
    auto bytes = zeltest::ReadFile(path);
    if (bytes.size() > 4 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
      return std::string("png");
    if (bytes.size() > 2 && bytes[0] == 'B' && bytes[1] == 'M') return std::string("bmp");
    if (bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return std::string("jpg");
    // Targa is tested last because it has no signature: 18 bytes is its header length, and 2 in
    // the third byte means uncompressed true colour.
    if (bytes.size() >= 18 && bytes[2] == 2) return std::string("tga");
    return std::string("?");
  };
  EXPECT_EQ(written(0, "e0.png"), "tga");  // index 0 and 1: the first exporter
  EXPECT_EQ(written(1, "e1.png"), "tga");
  EXPECT_EQ(written(3, "e3.tga"), "jpg");   // line 3
  EXPECT_EQ(written(-1, "em.png"), "png");  // the extension decides
  EXPECT_EQ(written(-1, "em.DIB"), "bmp");
  EXPECT_EQ(written(99, "e99.jpg"), "jpg");  // beyond the last line: the extension
  EXPECT_EQ(written(-1, "noext"), std::to_string(E_INVALIDARG));
  EXPECT_EQ(written(-5, "x.xyz"), std::to_string(E_NOTIMPL));
  auto q = ExportQuery();
  ComPtr<IZelImageExport> none;
  EXPECT_EQ(q->GetExportObject(nullptr, 0, nullptr, none.put()), E_INVALIDARG);
}

TEST_F(QueryTest, StoredSettingsAreLoaded) {
  ComPtr<IStorage> storage;
  ASSERT_EQ(ZelCreateMemoryStorage(storage.put()), S_OK);
  OLECHAR name[31];
  // Stream names in a compound file hold at most 31 characters, so the 38 of a GUID in braces
  // would not fit.
  zel::SettingsStreamName(CLSID_JpegExport, name);
  EXPECT_EQ(std::u16string(name).size(), 30u);
  EXPECT_EQ(std::u16string(name).find_first_of(u"{}"), std::u16string::npos);
  {
    // The block releases the stream before the storage is used again; it was opened for exclusive
    // use.
    ComPtr<IJpegExportCtrl> ctrl;
    ASSERT_EQ(CoCreateInstance(CLSID_JpegExport, nullptr, CLSCTX_INPROC_SERVER,
                               IidOf<IJpegExportCtrl>(), ctrl.put_void()),
              S_OK);
    ASSERT_EQ(ctrl->put_Quality(95), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(name, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                    stream.put()),
              S_OK);
    ASSERT_EQ(ctrl.try_query<IPersistStream>()->Save(stream.get(), 1), S_OK);
  }
  // Index -1 lets the extension .jpg choose the JPEG exporter, whose quality then shows whether
  // the record in the given storage was applied.
  auto quality = [&](IStorage* s) {
    auto q = ExportQuery();
    ComPtr<IZelImageExport> exporter;
    EXPECT_EQ(q->GetExportObject(zeltest::TempPath("stored.jpg").c_str(), -1, s, exporter.put()),
              S_OK);
    BYTE value = 0;
    if (exporter) exporter.try_query<IJpegExportCtrl>()->get_Quality(&value);
    return int(value);
  };
  EXPECT_EQ(quality(storage.get()), 95);
  // The default is measured without a storage instead of written down here. It must differ from
  // 95, or the check above would prove nothing.
  const int defaults = quality(nullptr);
  EXPECT_NE(defaults, 95);

  // A damaged record is ignored: the exporter keeps its defaults.
  {
    ComPtr<IStream> stream;
    // STGM_CREATE replaces the good record, leaving only the three bytes written below.
    ASSERT_EQ(storage->CreateStream(name, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                    stream.put()),
              S_OK);
    ULONG n = 0;
    stream->Write("abc", 3, &n);
  }
  EXPECT_EQ(quality(storage.get()), defaults);
}

TEST_F(QueryTest, ImporterRegisteredLaterIsNotSeenUntilReload) {
  const std::string membership =
      "CLSID\\" + Text(CLSID_PngImport) + "\\Implemented Categories\\" + Text(CATID_ZelImageImport);
  // Only the category membership goes; that is enough to keep PNG out of the list the next query
  // loads.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, membership.c_str()), 0);
  auto first = ImportQuery();
  std::string without = Filters(first.get(), &IZelImageImportQuery::GetImportFilterString);
  EXPECT_EQ(without.find("PNG"), std::string::npos);
  ASSERT_EQ(zeltest::CallModule("DllRegisterServer"), S_OK);
  // Registration is complete again, but the module is still loaded and answers from the list it
  // read for the first query.
  auto second = ImportQuery();
  EXPECT_EQ(Filters(second.get(), &IZelImageImportQuery::GetImportFilterString), without);
  // Both queries must be released first, since a module with live objects is not unloaded. The
  // third query then loads the module anew and reads the full list.
  first = nullptr;
  second = nullptr;
  CoFreeUnusedLibraries();
  auto third = ImportQuery();
  EXPECT_EQ(Filters(third.get(), &IZelImageImportQuery::GetImportFilterString), kImportFilters);
}

TEST_F(QueryTest, ExtensionThatIsNotAStringFailsEveryImportQuery) {
  // In a child: the failure is remembered for the life of the process.
  const std::string key = "CLSID\\" + Text(CLSID_BitmapImport) + "\\Extension";
  zel::RegKey k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, k.put()), 0);
  DWORD number = 7;
  // One number among the values of the Extension key is enough to make the import list fail as a
  // whole.
  ASSERT_EQ(RegSetValueExA(k.get(), "other", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), 0);
  k.reset();
  // The registry is kept in SQLite, whose open connections must not be carried across a fork, so
  // it is closed before the child starts.
  ZelRegClose();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Failed gtest checks in the child would not reach the parent, so it counts results and
    // reports them by exit status. The second round shows that the failure lasts.
    int failures = 0;
    for (int i = 0; i < 2; ++i) {
      ComPtr<IZelImageImportQuery> q;
      if (CoCreateInstance(CLSID_ImageImportQuery, nullptr, CLSCTX_INPROC_SERVER,
                           IidOf<IZelImageImportQuery>(), q.put_void()) == E_FAIL)
        ++failures;
    }
    ComPtr<IZelImageExportQuery> e;  // the export list is not affected
    bool exportOk = CoCreateInstance(CLSID_ImageExportQuery, nullptr, CLSCTX_INPROC_SERVER,
                                     IidOf<IZelImageExportQuery>(), e.put_void()) == S_OK;
    ::_exit(failures == 2 && exportOk ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED comes first because the exit status means nothing if a signal ended the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
