// Registration through the built module, read back key by key.
#include "server/registration.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/test_hooks.h"
#include "server/class_table.h"
#include "server/module.h"
#include "server/server_helpers.h"

namespace {

using zeltest::CallModule;
using zeltest::GetString;
using zeltest::KeyExists;
using zeltest::ModuleFile;
using zeltest::Subkeys;
using zeltest::ValueNames;
using Names = std::vector<std::string>;

// Runs the built module's registration entry points and reads the resulting registry back,
// comparing it with the script rows and class table that the module is built from. Small helpers
// turn identifiers into key text, look up rows and list category members, and ExpectClassKeys
// checks the full shape of one class. The tests then cover a complete registration, the scripts
// alone, the type library, repetition, removal, writes that fail part-way, a damaged registry file
// and several processes at once. Injected write failures are process-wide state, so a test that
// sets one switches it off before its next normal call.
std::string Text(REFGUID g) {
  // Braces, 32 hex digits and four dashes make 38 characters; the last byte is for the terminator.
  char text[39];
  ZelGuidToText(g, text);
  return text;
}

const zel::server::ClassRegistration& Script(std::uint32_t id) {
  for (const auto& s : zel::server::kRegistryScripts)
    if (s.id == id) return s.data;
  // Throwing ends the test on an unknown id, which a returned reference could not report.
  throw std::runtime_error("no script");
}

// Any category other than import is looked up in the export list. The lists hold pointers, so
// identifiers are compared by value.
bool IsMember(REFCLSID clsid, REFGUID category) {
  const auto& list = category == CATID_ZelImageImport ? zel::server::kImportCategoryMembers
                                                      : zel::server::kExportCategoryMembers;
  return std::any_of(std::begin(list), std::end(list), [&](const CLSID* c) { return *c == clsid; });
}

// The classes of a category as the category manager lists them.
std::vector<CLSID> Members(REFGUID category) {
  // A failing call also gives an empty list, so callers can't tell failure from a category without
  // members.
  std::vector<CLSID> out;
  ComPtr<ICatInformation> info;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL,
                              IidOf<ICatInformation>(), info.put_void())))
    return out;
  ComPtr<IEnumGUID> e;
  if (FAILED(info->EnumClassesOfCategories(1, &category, 0, nullptr, e.put()))) return out;
  GUID g;
  // One identifier is fetched at a time; the loop ends at the first answer other than S_OK, which
  // is how the enumerator reports its end.
  ULONG n = 0;
  while (e->Next(1, &g, &n) == S_OK) out.push_back(g);
  return out;
}

// The built classes of a category, in class-identifier order.
std::vector<CLSID> Expected(REFGUID category) {
  std::vector<CLSID> out;
  for (const auto& e : zel::server::ClassTable())
    if (IsMember(*e.clsid, category)) out.push_back(*e.clsid);
  // Callers compare this list with Members element by element, so the order matters. It is the
  // order of the written text, which can differ from the order of the identifier's bytes in
  // memory.
  std::sort(out.begin(), out.end(),
            [](const CLSID& a, const CLSID& b) { return Text(a) < Text(b); });
  return out;
}

class Registration : public zeltest::RegistryTest {};

// Subkey and value lists are compared whole, so a leftover key fails the check just as a missing
// one does. Pass false for inCategory when just the scripts ran, since they don't write the
// category membership.
void ExpectClassKeys(const zel::server::ClassRegistration& c, const std::string& module,
                     bool inCategory) {
  SCOPED_TRACE(c.description);
  std::string clsid = Text(*c.clsid);
  std::string key = "CLSID\\" + clsid;
  EXPECT_EQ(GetString(c.progId), c.description);
  EXPECT_EQ(GetString(std::string(c.progId) + "\\CLSID"), clsid);
  EXPECT_EQ(Subkeys(c.progId), Names{"CLSID"});
  EXPECT_EQ(GetString(c.versionIndependentProgId), c.description);
  EXPECT_EQ(GetString(std::string(c.versionIndependentProgId) + "\\CurVer"), c.progId);
  EXPECT_EQ(Subkeys(c.versionIndependentProgId), Names{"CurVer"});

  EXPECT_EQ(GetString(key), c.description);
  EXPECT_EQ(ValueNames(key), Names{""});
  // Names are added in alphabetical order because the comparison with Subkeys is ordered. A class
  // with everything gives Extension, Filter, Implemented Categories, InprocServer32, ProgID,
  // VersionIndependentProgID.
  Names expected;
  if (c.extension) expected.push_back("Extension");
  if (c.filter) expected.push_back("Filter");
  if (inCategory) expected.push_back("Implemented Categories");
  expected.push_back("InprocServer32");
  // Some rows leave these two subkeys out of the class key; their top-level ProgID keys are still
  // required above.
  if (c.classKeyNamesProgIds) {
    expected.push_back("ProgID");
    expected.push_back("VersionIndependentProgID");
    EXPECT_EQ(GetString(key + "\\ProgID"), c.progId);
    EXPECT_EQ(GetString(key + "\\VersionIndependentProgID"), c.versionIndependentProgId);
  }
  EXPECT_EQ(Subkeys(key), expected);
  EXPECT_EQ(GetString(key + "\\InprocServer32"), module);
  EXPECT_EQ(GetString(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(ValueNames(key + "\\InprocServer32"), (Names{"", "ThreadingModel"}));
  if (c.filter) {
    EXPECT_EQ(GetString(key + "\\Filter"), c.filter);
  }
  if (c.extension) {
    EXPECT_EQ(GetString(key + "\\Extension"), c.extension);
    // The second extension is a value whose name and data are the same text, as with .dib for the
    // bitmap exporter. It is looked at just for rows that have a first extension.
    if (c.extraExtension) {
      EXPECT_EQ(ValueNames(key + "\\Extension"), (Names{"", c.extraExtension}));
      EXPECT_EQ(GetString(key + "\\Extension", c.extraExtension), c.extraExtension);
    } else {
      EXPECT_EQ(ValueNames(key + "\\Extension"), Names{""});
    }
  }
  if (inCategory) {
    // The ninth character of the ProgID picks the category: 'I' means import, anything else
    // export. This relies on the rows sharing an eight-character prefix.
    GUID category = c.progId[8] == 'I' ? CATID_ZelImageImport : CATID_ZelImageExport;
    EXPECT_EQ(Subkeys(key + "\\Implemented Categories"), Names{Text(category)});
  }
}

TEST_F(Registration, WritesEveryKeyOfTheBuiltClasses) {
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  for (const auto& e : zel::server::ClassTable()) {
    const auto& c = Script(e.scriptId);
    ExpectClassKeys(c, ModuleFile(),
                    IsMember(*c.clsid, CATID_ZelImageImport) ||
                        IsMember(*c.clsid, CATID_ZelImageExport));
  }
  // Nothing beyond the classes, their ProgIDs, the categories and the type library.
  Names top = Subkeys("");
  // The order at the top level is not checked, so equal sizes plus a search for each name stand in
  // for comparing lists. With three built classes, 4 + 2 * 3 = 10 names are expected.
  Names expected = {"CLSID", "Component Categories", "Interface", "TypeLib"};
  for (const auto& e : zel::server::ClassTable()) {
    expected.push_back(Script(e.scriptId).progId);
    expected.push_back(Script(e.scriptId).versionIndependentProgId);
  }
  EXPECT_EQ(top.size(), expected.size());
  for (const std::string& name : expected)
    EXPECT_NE(std::find(top.begin(), top.end(), name), top.end()) << name;
  // The loop above visits known classes; the count catches a class key that belongs to none of
  // them.
  EXPECT_EQ(Subkeys("CLSID").size(), zel::server::ClassTable().size());
}

TEST_F(Registration, ScriptsOfBitmapClassesAndPagesWriteTheirOwnShape) {
  // Straight through the scripts, so the rows of classes not yet built count too.
  for (std::uint32_t id : {102u, 111u, 118u, 134u}) {
    // The path is plain text here: the script stores it and the same string is expected back, with
    // no module loaded from it.
    ASSERT_EQ(zel::server::RegisterClassScript(Script(id), "/opt/zel/libzelimgio.so"), 0);
    ExpectClassKeys(Script(id), "/opt/zel/libzelimgio.so", false);
  }
  EXPECT_EQ(GetString("CLSID\\" + Text(CLSID_BitmapImport) + "\\Filter"), "Windows Bitmap Files");
  EXPECT_EQ(GetString("CLSID\\" + Text(CLSID_BitmapImport) + "\\Extension"), ".bmp");
  EXPECT_EQ(GetString("CLSID\\" + Text(CLSID_BitmapExport) + "\\Extension", ".dib"), ".dib");
  // A property page has neither filter nor extension, and its class key doesn't repeat the
  // ProgIDs.
  EXPECT_EQ(Subkeys("CLSID\\" + Text(CLSID_PngProp)), Names{"InprocServer32"});
  for (std::uint32_t id : {102u, 111u, 118u, 134u})
    ASSERT_EQ(zel::server::UnregisterClassScript(Script(id)), 0);
  // Removing the scripts takes away their own keys but leaves the shared CLSID parent, now empty.
  EXPECT_EQ(Subkeys(""), Names{"CLSID"});
  EXPECT_TRUE(Subkeys("CLSID").empty());
}

TEST_F(Registration, EveryScriptRowIsAResourceOfTheModule) {
  Names progIds;
  for (const auto& s : zel::server::kRegistryScripts) {
    const ZelResource* r = ZelFindResource(zel::server::ModuleInstance(), "REGISTRY", s.id);
    ASSERT_NE(r, nullptr) << s.id;
    // Comparing addresses shows that the resource is the table row itself and not a copy of it.
    EXPECT_EQ(r->data, &s.data);
    progIds.push_back(s.data.progId);
  }
  EXPECT_EQ(progIds.size(), 14u);
  // std::unique compares neighbours, so duplicates have to be sorted together first. It returns
  // the end when there are none.
  std::sort(progIds.begin(), progIds.end());
  EXPECT_EQ(std::unique(progIds.begin(), progIds.end()), progIds.end());
}

TEST_F(Registration, TypeLibraryKeysAndData) {
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  std::string base = "TypeLib\\" + Text(LIBID_ZELIMGIOLib) + "\\1.0";
  // The help folder is the module path up to its last slash: /opt/zel/libzelimgio.so would give
  // /opt/zel.
  std::string folder = ModuleFile().substr(0, ModuleFile().rfind('/'));
  EXPECT_EQ(GetString(base), "ZELIMGIO 1.0 Type Library");
  // The language subkey is the locale in hexadecimal: 0x409 is 4 * 256 + 9 = 1033, the number
  // passed to the query below.
  EXPECT_EQ(Subkeys(base), (Names{"409", "FLAGS", "HELPDIR"}));
  EXPECT_EQ(GetString(base + "\\409\\win32"), ModuleFile());
  EXPECT_EQ(GetString(base + "\\FLAGS"), "0");
  EXPECT_EQ(GetString(base + "\\HELPDIR"), folder);
  char path[4096];
  ASSERT_EQ(ZelQueryPathOfRegTypeLib(LIBID_ZELIMGIOLib, 1, 0, 1033, path, sizeof path), S_OK);
  EXPECT_EQ(path, ModuleFile());

  struct Itf {
    const IID* iid;
    const char* name;
  };
  const Itf interfaces[] = {{&IZelImageImportOld::iid, "IZelImageImportOld"},
                            {&IZelImageImport::iid, "IZelImageImport"},
                            {&IZelImageImportQueryOld::iid, "IZelImageImportQueryOld"},
                            {&IZelImageImportQuery::iid, "IZelImageImportQuery"},
                            {&IZelImageExport::iid, "IZelImageExport"},
                            {&IZelImageExportQuery::iid, "IZelImageExportQuery"}};
  EXPECT_EQ(Subkeys("Interface").size(), std::size(interfaces));
  for (const Itf& i : interfaces) {
    std::string key = "Interface\\" + Text(*i.iid);
    EXPECT_EQ(GetString(key), i.name);
    EXPECT_EQ(GetString(key + "\\TypeLib"), Text(LIBID_ZELIMGIOLib));
    EXPECT_EQ(GetString(key + "\\TypeLib", "Version"), "1.0");
  }
  // An interface that is not among the six above gets no key.
  EXPECT_FALSE(KeyExists("Interface\\" + Text(ITargaExportCtrl::iid)));
}

TEST_F(Registration, TypeLibraryDescribesTheCoclassesAndInterfaces) {
  const ZelTypeLib* lib = nullptr;
  ASSERT_EQ(ZelLoadTypeLib(zel::server::ModulePath(), &lib), S_OK);
  EXPECT_STREQ(lib->name, "ZELIMGIOLib");
  EXPECT_EQ(lib->lcid, 1033u);
  EXPECT_EQ(lib->majorVersion, 1);
  EXPECT_EQ(lib->minorVersion, 0);
  ASSERT_EQ(lib->coclassCount, 14u);
  for (std::uint32_t i = 0; i < lib->coclassCount; ++i) {
    const ZelTypeLibCoclass& c = lib->coclasses[i];
    // Three texts have to agree: TargaProp needs the help string "TargaProp Class", and the script
    // with the same class identifier needs it as its description.
    EXPECT_EQ(std::string(c.helpString), std::string(c.name) + " Class");
    ASSERT_GE(c.interfaceCount, 1u);
    EXPECT_TRUE(c.interfaces[0].isDefault);
    const zel::server::ClassRegistration* script = nullptr;
    for (const auto& s : zel::server::kRegistryScripts)
      if (*s.data.clsid == *c.clsid) script = &s.data;
    ASSERT_NE(script, nullptr) << c.name;
    EXPECT_STREQ(script->description, c.helpString);
  }
  EXPECT_STREQ(lib->coclasses[0].interfaces[0].name, "IZelImageImportOld");
  EXPECT_STREQ(lib->coclasses[0].interfaces[1].name, "IZelImageImport");
  EXPECT_STREQ(lib->coclasses[6].name, "TargaProp");
  EXPECT_EQ(*lib->coclasses[6].interfaces[0].iid, IUnknown::iid);
  ASSERT_EQ(lib->interfaceCount, 6u);
  EXPECT_STREQ(lib->interfaces[2].helpString, "IZelImageIXQueryOld Interface");
  EXPECT_EQ(lib->interfaces[0].methodCount, 6u);
  // The second interface has one method more than the first, so index 6 below is its last.
  EXPECT_EQ(lib->interfaces[1].methodCount, 7u);
  EXPECT_STREQ(lib->interfaces[1].methods[6].params[0], "number_of_effective_bits");
  EXPECT_STREQ(lib->interfaces[5].methods[2].helpString, "method ConfigureExport");
}

TEST_F(Registration, CategoriesListTheBuiltImportersAndExporters) {
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  EXPECT_EQ(GetString("Component Categories\\" + Text(CATID_ZelImageImport), "800"),
            "ZelImage Import Component Category");
  EXPECT_EQ(GetString("Component Categories\\" + Text(CATID_ZelImageExport), "800"),
            "ZelImage Export Component Category");
  EXPECT_EQ(Members(CATID_ZelImageImport), Expected(CATID_ZelImageImport));
  EXPECT_EQ(Members(CATID_ZelImageExport), Expected(CATID_ZelImageExport));
  // Members returns an empty list on failure and two empty lists compare equal, so the comparisons
  // above need these checks to mean anything.
  EXPECT_FALSE(Members(CATID_ZelImageImport).empty());
  EXPECT_FALSE(Members(CATID_ZelImageExport).empty());
}

TEST_F(Registration, RegisteringTwiceReplacesTheClassKeys) {
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  std::string first = zeltest::Dump();
  // A subkey that no script writes. It disappears if the class key is deleted and rebuilt, and
  // would survive if new values were merely written over the old ones.
  std::string stray = "CLSID\\" + Text(CLSID_TargaImport) + "\\Stray";
  ASSERT_EQ(zeltest::SetString(stray, nullptr, "old"), 0);
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  EXPECT_FALSE(KeyExists(stray));
  EXPECT_EQ(zeltest::Dump(), first);  // categories included: they ran after the scripts
  EXPECT_EQ(Members(CATID_ZelImageImport), Expected(CATID_ZelImageImport));
}

TEST_F(Registration, UnregisteringRemovesWhatRegistrationWrote) {
  // A foreign class, planted first, shows that removal goes class by class and doesn't clear the
  // whole CLSID key.
  ASSERT_EQ(zeltest::SetString("CLSID\\{00000000-1111-2222-3333-444444444444}", nullptr, "other"),
            0);
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  ASSERT_EQ(CallModule("DllUnregisterServer"), S_OK);
  for (const auto& e : zel::server::ClassTable()) {
    const auto& c = Script(e.scriptId);
    EXPECT_FALSE(KeyExists("CLSID\\" + Text(*c.clsid))) << c.description;
    EXPECT_FALSE(KeyExists(c.progId));
    EXPECT_FALSE(KeyExists(c.versionIndependentProgId));
  }
  EXPECT_EQ(Subkeys("CLSID"), Names{"{00000000-1111-2222-3333-444444444444}"});  // kept
  EXPECT_FALSE(KeyExists("Component Categories\\" + Text(CATID_ZelImageImport)));
  EXPECT_FALSE(KeyExists("Component Categories\\" + Text(CATID_ZelImageExport)));
  EXPECT_TRUE(Members(CATID_ZelImageImport).empty());
  // Unregistering leaves the type library keys in place, unlike the classes and categories.
  EXPECT_EQ(GetString("TypeLib\\" + Text(LIBID_ZELIMGIOLib) + "\\1.0"),
            "ZELIMGIO 1.0 Type Library");
  EXPECT_EQ(CallModule("DllUnregisterServer"), S_OK);  // again: nothing left to remove
}

TEST_F(Registration, AStoppedRegistrationKeepsWhatItWrote) {
  const auto& first = Script(zel::server::ClassTable()[0].scriptId);
  // Creating the ProgID key, its default value and its CLSID subkey; then the
  // fourth change fails.
  ZelRegFailWritesAfter(3, static_cast<LONG>(ERROR_DISK_FULL));
  EXPECT_EQ(CallModule("DllRegisterServer"), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  ZelRegFailWritesAfter(-1, 0);
  EXPECT_EQ(GetString(first.progId), first.description);
  // The subkey was created as the third change, but writing its default value was the fourth.
  // Nothing is rolled back, so the half-made key remains.
  EXPECT_EQ(GetString(std::string(first.progId) + "\\CLSID"), "<missing value>");
  EXPECT_FALSE(KeyExists(first.versionIndependentProgId));
  EXPECT_FALSE(KeyExists("CLSID"));

  // Unregistration reports success whatever its steps meet.
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  // With no change allowed, the very first deletion fails, so the keys of the full registration
  // are still there afterwards.
  ZelRegFailWritesAfter(0, static_cast<LONG>(ERROR_DISK_FULL));
  EXPECT_EQ(CallModule("DllUnregisterServer"), S_OK);
  ZelRegFailWritesAfter(-1, 0);
  EXPECT_TRUE(KeyExists(first.progId));
}

// The importers join their category in the order the registration was
// written for (bitmap, JPEG, Targa, PNG), the exporters in list order: a
// registration stopped part-way leaves the bitmap importer a member, the Targa
// importer not yet.
TEST_F(Registration, ImportersJoinTheirCategoryInRegistrationOrder) {
  // Empties the registry, lets the given number of changes through and lists the importers that
  // got in. The result of the call is ignored because failure is expected. Failures must be off
  // again before the next round, or its clearing would fail too.
  auto membersAfter = [](int changes) {
    RegDeleteTreeA(HKEY_CLASSES_ROOT, nullptr);
    ZelRegFailWritesAfter(changes, static_cast<LONG>(ERROR_DISK_FULL));
    CallModule("DllRegisterServer");
    ZelRegFailWritesAfter(-1, 0);
    return Members(CATID_ZelImageImport);
  };
  // The fewest changes after which an importer is a member.
  int low = 0, high = 1 << 14;
  // The search below needs an upper bound known to work: 16384 changes must be enough for at least
  // one importer.
  ASSERT_FALSE(membersAfter(high).empty());
  // Halving works because a registration allowed more changes gets at least as far. The first try
  // is 8192, and at most 15 runs find the threshold; testing each count from zero could take
  // thousands.
  while (low < high) {
    const int mid = (low + high) / 2;
    if (membersAfter(mid).empty())
      low = mid + 1;
    else
      high = mid;
  }
  // The order in which they join, one more change at a time.
  std::vector<CLSID> order;
  // Starting at the threshold skips counts that are known to give no member. Single steps matter:
  // importers that appeared together would be recorded in listing order, not in the order they
  // joined. The upper bound ends the loop if fewer than four ever join.
  for (int changes = low; order.size() < 4 && changes < (1 << 14); ++changes)
    for (const CLSID& c : membersAfter(changes))
      if (std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
  EXPECT_EQ(order, (std::vector<CLSID>{CLSID_BitmapImport, CLSID_JpegImport, CLSID_TargaImport,
                                       CLSID_PngImport}));
}

TEST_F(Registration, ARegistryThatIsNotADatabaseIsReportedAndKept) {
  const std::vector<std::uint8_t> garbage(3000, 0x5A);
  zeltest::WriteFile(RegistryFile(), garbage);
  EXPECT_EQ(CallModule("DllRegisterServer"), HRESULT_FROM_WIN32(ERROR_BADDB));
  EXPECT_EQ(CallModule("DllUnregisterServer"), S_OK);
  // The unreadable file must keep its exact bytes: neither call may repair it or start a new
  // registry over it.
  EXPECT_EQ(zeltest::ReadFile(RegistryFile()), garbage);
}

TEST_F(Registration, ConcurrentRegistrationsLeaveOneConsistentRegistry) {
  ASSERT_EQ(CallModule("DllRegisterServer"), S_OK);
  // The result of one undisturbed registration, which the concurrent runs must reproduce exactly.
  std::string once = zeltest::Dump();
  ASSERT_EQ(CallModule("DllUnregisterServer"), S_OK);

  // The module stays loaded across fork, so the children only call into it.
  void* handle = dlopen(ModuleFile().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllUnregisterServer"));
  // Closed before forking, so that no child inherits the parent's open registry.
  ZelRegClose();
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < 5 && ok; ++round) {
        ok = reg() == S_OK;
        // Children 1 and 3 also unregister after rounds 0 to 3, but not after round 4. Each
        // removal is therefore followed by a registration in the same process, so whichever
        // process finishes last, the final operation is a registration.
        if (ok && i % 2 && round < 4) ok = unreg() == S_OK;
      }
      // _exit leaves without running the test program's exit handlers in the child; the status
      // carries the result to the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  dlclose(handle);
  // Every process ended with a registration, each one whole.
  EXPECT_EQ(zeltest::Dump(), once);
}

}  // namespace
