// A host's road: register the module, create its classes through the
// registry, let the platform load and unload it.
#include <cstdio>
#include <set>

#include "server/class_table.h"
#include "server/server_helpers.h"

namespace {

using zeltest::CallModule;
using zeltest::ModuleFile;

class EndToEnd : public zeltest::RegistryTest {
 protected:
  // Registers the module's classes in the fixture's fresh registry file. The module must be out of
  // memory again afterwards, or the later checks of what loads and unloads it would prove nothing.
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
    ASSERT_FALSE(ZelIsModuleLoaded(ModuleFile().c_str()));
  }
  void TearDown() override {
    // The tests' own pointers are gone by now, so the module can be unloaded before the registry
    // file is closed.
    CoFreeUnusedLibraries();
    RegistryTest::TearDown();
  }
};

TEST_F(EndToEnd, CreatesAnImporterByClassAndReadsATargaFile) {
  {
    // Lives in a scope of its own, so that its release comes before the unload that is checked
    // after the brace.
    ComPtr<IZelImageImport> importer;
    ASSERT_EQ(CoCreateInstance(CLSID_TargaImport, nullptr, CLSCTX_INPROC_SERVER,
                               IidOf<IZelImageImport>(), importer.put_void()),
              S_OK);
    EXPECT_TRUE(ZelIsModuleLoaded(ModuleFile().c_str()));
    zeltest::ImportResult r =
        zeltest::Import(importer.get(), zeltest::DataPath("targa/im_rgba32.tga"));
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.state, stateDone);
    EXPECT_GT(r.width, 0);
    EXPECT_EQ(r.alpha, 8);
    // The count has to match the whole picture, so a partly delivered image fails.
    EXPECT_EQ(r.filled, r.width * r.height);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ZelIsModuleLoaded(ModuleFile().c_str()));  // the importer still lives
  }
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ZelIsModuleLoaded(ModuleFile().c_str()));
  // Unloaded for real: the dynamic loader no longer holds it.
  void* still = dlopen(ModuleFile().c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD loads nothing; it gives a handle only if the library is still in memory. Such a
  // handle counts as a reference, hence the dlclose.
  EXPECT_EQ(still, nullptr);
  if (still) dlclose(still);
}

TEST_F(EndToEnd, ExportsAndReadsBackThroughTheRegistry) {
  ComPtr<IZelImageExport> exporter;
  ASSERT_EQ(CoCreateInstance(CLSID_TargaExport, nullptr, CLSCTX_INPROC_SERVER,
                             IidOf<IZelImageExport>(), exporter.put_void()),
            S_OK);
  std::string file = zeltest::TempPath("end-to-end.tga");
  // Three by two pixels of four bytes: 24 bytes in all.
  std::vector<BYTE> pixels(3 * 2 * 4);
  // The largest value is 23 * 11 = 253, so nothing wraps and all bytes differ. A swapped channel,
  // row or pixel therefore shows in the comparison.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<BYTE>(i * 11);
  ASSERT_EQ(exporter->InitExport(file.c_str()), S_OK);
  ASSERT_EQ(exporter->StartWriting(pixels.data(), 3, 2), S_OK);
  ULONG wait = 1;
  // Waits for the writing to end before the exporter is released and the file is read back.
  ASSERT_EQ(exporter->WaitWriting(INFINITE, &wait), S_OK);
  exporter.reset();

  ComPtr<IZelImageImport> importer;
  ASSERT_EQ(CoCreateInstance(CLSID_TargaImport, nullptr, CLSCTX_INPROC_SERVER,
                             IidOf<IZelImageImport>(), importer.put_void()),
            S_OK);
  zeltest::ImportResult r = zeltest::Import(importer.get(), file);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.width, 3);
  EXPECT_EQ(r.height, 2);
  // Cuts a longer buffer down to the picture's 24 bytes. A shorter one would be filled with zeros
  // and fail the comparison, since only the first byte written is zero.
  r.pixels.resize(pixels.size());
  EXPECT_EQ(r.pixels, pixels);
}

// Walks the class table itself, so an entry added there is tested without a change here. Each
// class has to be registered, be creatable and answer for IMarshal.
TEST_F(EndToEnd, EveryClassOfTheTableIsCreatedThroughTheRegistry) {
  for (const zel::server::ClassEntry& e : zel::server::ClassTable()) {
    SCOPED_TRACE(e.name);
    ComPtr<IUnknown> object;
    ASSERT_EQ(CoCreateInstance(*e.clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(),
                               object.put_void()),
              S_OK);
    EXPECT_TRUE(object.try_query<IMarshal>());
    std::string name = e.name;
    // The ending of the name decides which further interfaces are required; a class with another
    // ending is held to the common checks only.
    if (name.ends_with("Import")) {
      EXPECT_TRUE(object.try_query<IZelImageImport>());
      EXPECT_TRUE(object.try_query<IZelImageImportOld>());
    } else if (name.ends_with("Export")) {
      EXPECT_TRUE(object.try_query<IZelImageExport>());
      EXPECT_TRUE(object.try_query<IPersistStream>());
      EXPECT_TRUE(object.try_query<ISpecifyPropertyPages>());
    }
  }
}

TEST_F(EndToEnd, ProgIdsLeadToTheirClasses) {
  struct Case {
    const char16_t* progId;
    CLSID expected;
  };
  // The ids cover a name with its version, one without, and one in lower case, since the lookup
  // ignores case.
  const Case cases[] = {{u"ZelImageImport.TargaImport.1", CLSID_TargaImport},
                        {u"ZelImageImport.TargaImport", CLSID_TargaImport},
                        {u"zelimageexport.targaexport", CLSID_TargaExport}};
  for (const Case& c : cases) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK);
    EXPECT_EQ(clsid, c.expected);
  }
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"ZelImageImport.NoSuch", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(ZelCLSIDFromProgIDA("CLSID", &clsid), CO_E_CLASSSTRING);  // a key, but no ProgID

  ASSERT_EQ(CLSIDFromProgID(u"ZelImageExport.TargaExport", &clsid), S_OK);
  ComPtr<ITargaExportCtrl> settings;
  // Asks for the settings interface right at creation, without going through the exporter's main
  // interface first.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<ITargaExportCtrl>(),
                             settings.put_void()),
            S_OK);
}

// Follows the two things that keep the module in memory without any image object: a held class
// object, and a server lock. Each is tested alone, and the module may go only after both are given
// up.
TEST_F(EndToEnd, ClassObjectsHeldByTheHostKeepTheModuleLoaded) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TargaImport, CLSCTX_INPROC_SERVER, nullptr,
                             IidOf<IClassFactory>(), factory.put_void()),
            S_OK);
  ComPtr<IClassFactory> again;
  ASSERT_EQ(CoGetClassObject(CLSID_TargaImport, CLSCTX_INPROC_SERVER, nullptr,
                             IidOf<IClassFactory>(), again.put_void()),
            S_OK);
  // A second request gives the same class object, not a new one.
  EXPECT_EQ(factory.get(), again.get());
  again.reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ZelIsModuleLoaded(ModuleFile().c_str()));
  // Locks before letting the factory go, so that from here on the lock alone holds the module.
  factory->LockServer(1);
  factory.reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ZelIsModuleLoaded(ModuleFile().c_str()));  // locked
  // The lock outlives the pointer that set it, so the class object is fetched again just to undo
  // it.
  ASSERT_EQ(CoGetClassObject(CLSID_TargaImport, CLSCTX_INPROC_SERVER, nullptr,
                             IidOf<IClassFactory>(), factory.put_void()),
            S_OK);
  factory->LockServer(0);
  factory.reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ZelIsModuleLoaded(ModuleFile().c_str()));
  // Loaded afresh on the next request.
  ComPtr<IZelImageImport> importer;
  EXPECT_EQ(CoCreateInstance(CLSID_TargaImport, nullptr, CLSCTX_INPROC_SERVER,
                             IidOf<IZelImageImport>(), importer.put_void()),
            S_OK);
}

TEST_F(EndToEnd, ModulesThatCannotServeGiveFailures) {
  // The class's registered module path. Each case overwrites it, so CoCreateInstance meets a
  // different bad module while the rest of the registration stays valid.
  const std::string server =
      "CLSID\\" + std::string("{7A310001-3C5E-4E8B-9D41-6F0A2B1C0001}") + "\\InprocServer32";
  struct Case {
    std::string path;
    HRESULT expected;
  };
  // A file that exists but is no library counts as not found, like a missing one. A real shared
  // library that cannot serve the class gives CO_E_ERRORINDLL instead.
  const Case cases[] = {
      {"/nonexistent/libnothing.so", CO_E_DLLNOTFOUND},
      {"\"" + ModuleFile() + "\"", CO_E_DLLNOTFOUND},  // a program's quoted path
      {zeltest::DataPath("targa/im_rgb24.tga"), CO_E_DLLNOTFOUND},
      {std::string(ZEL_BINARY_DIR) + "/libzelplatform.so", CO_E_ERRORINDLL},
      {"", REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(zeltest::SetString(server, nullptr, c.path), 0);
    // Starts as a pointer that is not null, so the check below proves that a failed call clears
    // it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(
        CoCreateInstance(CLSID_TargaImport, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(), &out),
        c.expected);
    EXPECT_EQ(out, nullptr);
  }
  void* out = nullptr;
  // A category id, not a class id, so no server is registered under it. It is also untouched by
  // the paths written above.
  EXPECT_EQ(CoCreateInstance(CATID_ZelImageImport, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(),
                             &out),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_TargaExport, nullptr, 0, IidOf<IUnknown>(), &out),
            REGDB_E_CLASSNOTREG);  // not in process: no such servers here
}

TEST_F(EndToEnd, TheModuleExportsOnlyItsFourEntryPoints) {
  // Lists the dynamic symbols the module defines, which are those a host could see and bind to.
  std::string command = "nm -D --defined-only " + ModuleFile() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    // A line reads like "0000000000001139 T DllCanUnloadNow": the name follows the last space, and
    // the type letter stands just before it.
    std::size_t cut = text.find_last_of(' ');
    std::string name = text.substr(cut + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    char type = cut >= 1 ? text[cut - 1] : '?';
    if (type != 'A') symbols.insert(name);  // version nodes are no symbols
  }
  // nm's own messages are thrown away, so the exit status is what tells a failed or missing nm
  // from a module without symbols.
  ASSERT_EQ(pclose(pipe), 0);
  // The sets must be equal, so one symbol too many fails just as a missing one does.
  EXPECT_EQ(symbols, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject",
                                            "DllRegisterServer", "DllUnregisterServer"}));
}

}  // namespace
