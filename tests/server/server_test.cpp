// The module's entry points and class objects, on the module linked in.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/module_lock.h"
#include "platform/com_object.h"
#include "registry/registry_helpers.h"
#include "server/class_table.h"
#include "server/module.h"
#include "support/make_instance.h"

namespace {

// A failure is recorded but does not stop the caller, who then gets an empty pointer. The result
// is a client's reference: while it lives, DllCanUnloadNow answers S_FALSE.
ComPtr<IClassFactory> ClassObject(REFCLSID clsid) {
  ComPtr<IClassFactory> f;
  EXPECT_EQ(DllGetClassObject(clsid, IidOf<IClassFactory>(), f.put_void()), S_OK);
  return f;
}

TEST(ServerEntryPoints, ClassObjectsAreFoundOnceAndCached) {
  // Starts as a non-null mark, so the check for nullptr below proves that a failed call clears the
  // output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(CLSID_TargaImport, IidOf<IClassFactory>(), nullptr), E_POINTER);
  // A category identifier is a well-formed GUID that names no class.
  EXPECT_EQ(DllGetClassObject(CATID_ZelImageImport, IidOf<IClassFactory>(), &out),
            static_cast<HRESULT>(0x80040111u));
  EXPECT_EQ(out, nullptr);
  for (const zel::server::ClassEntry& e : zel::server::ClassTable()) {
    SCOPED_TRACE(e.name);
    ComPtr<IClassFactory> a = ClassObject(*e.clsid);
    ComPtr<IClassFactory> b = ClassObject(*e.clsid);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    ComPtr<IUnknown> u;
    EXPECT_EQ(DllGetClassObject(*e.clsid, IidOf<IUnknown>(), u.put_void()), S_OK);
    // COM identity: asking for IUnknown must give the same pointer whichever way the object was
    // reached.
    EXPECT_EQ(u.get(), a.try_query<IUnknown>().get());
    EXPECT_EQ(DllGetClassObject(*e.clsid, IidOf<IStream>(), &out), E_NOINTERFACE);
  }
}

TEST(ServerEntryPoints, ConcurrentRequestsShareOneClassObject) {
  constexpr int kThreads = 8;
  // Holds bare addresses for comparison only. The threads have released their references by then,
  // and the module's cache is what keeps the class object alive.
  std::vector<IClassFactory*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] {
      ComPtr<IClassFactory> f;
      if (DllGetClassObject(CLSID_TargaExport, IidOf<IClassFactory>(), f.put_void()) != S_OK)
        return;
      // Each thread writes only its own element, so no lock is needed.
      seen[i] = f.get();
      // The eight threads make up to 160 exporters in all. Their creation and release run at the
      // same time, so a lost update to the module's object count would show in the unload check at
      // the end.
      for (int k = 0; k < 20; ++k) {
        ComPtr<IZelImageExport> e;
        f->CreateInstance(nullptr, IidOf<IZelImageExport>(), e.put_void());
      }
    });
  for (std::thread& t : threads) t.join();
  // A thread whose request failed leaves null, which differs from the others. If all of them
  // failed, the nulls would be equal, and the next check catches that.
  for (IClassFactory* f : seen) EXPECT_EQ(f, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ServerEntryPoints, ClassTableFollowsRegistrationOrderWithKnownScripts) {
  // Rows keep the order of the full list of classes; every script id exists.
  const zel::server::ClassEntry* previous = nullptr;
  for (const zel::server::ClassEntry& e : zel::server::ClassTable()) {
    const ZelResource* script =
        ZelFindResource(zel::server::ModuleInstance(), "REGISTRY", e.scriptId);
    ASSERT_NE(script, nullptr) << e.name;
    if (previous) {
      // Strictly rising ids also mean that no two rows share a script.
      EXPECT_LT(previous->scriptId, e.scriptId) << e.name;
    }
    EXPECT_TRUE(e.create);
    previous = &e;
  }
}

TEST(ServerEntryPoints, CanUnloadOnlyWhenNothingOfTheModuleIsHeld) {
  // The tests run on one module in one process, so a reference leaked by an earlier test would
  // already show here.
  ASSERT_EQ(DllCanUnloadNow(), S_OK);
  {
    ComPtr<IClassFactory> f = ClassObject(CLSID_TargaImport);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a client holds the class object
    // The copy is a second reference to the same object, so dropping the first one must change
    // nothing.
    ComPtr<IClassFactory> again = f;
    f.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    again.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);  // only the module's cache holds it now
  }
  {
    ComPtr<IClassFactory> f = ClassObject(CLSID_TargaExport);
    // A lock counts apart from references: it must keep the module loaded even after the class
    // object is released.
    EXPECT_EQ(f->LockServer(1), S_OK);
    EXPECT_EQ(f->LockServer(1), S_OK);
    f.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // locked twice
    f = ClassObject(CLSID_TargaExport);
    // Locks add up, so two of them take two unlocks, made here through a newly fetched pointer to
    // the same class object.
    f->LockServer(0);
    f->LockServer(0);
    f.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
  }
  {
    ComPtr<IZelImageImport> importer;
    // The class object is a temporary that is released at the end of this statement, so the
    // importer alone keeps the module in use afterwards.
    ASSERT_EQ(ClassObject(CLSID_TargaImport)
                  ->CreateInstance(nullptr, IidOf<IZelImageImport>(), importer.put_void()),
              S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a live object
    importer.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
  }
}

TEST(ServerClassObject, CreateInstanceChecksItsArguments) {
  {
    ComPtr<IClassFactory> f = ClassObject(CLSID_TargaExport);
    EXPECT_EQ(f->CreateInstance(nullptr, IidOf<IZelImageExport>(), nullptr), E_POINTER);
    // Any IUnknown will do as the outer object. The call is refused because it asks for an
    // interface other than IUnknown, the only one that may be requested when aggregating.
    ComPtr<IUnknown> outer = ClassObject(CLSID_TargaImport).try_query<IUnknown>();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateInstance(outer.get(), IidOf<IZelImageExport>(), &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(1);
    // The exporter does not offer the import interface, so creation fails at the query for it and
    // must leave no object behind.
    EXPECT_EQ(f->CreateInstance(nullptr, IidOf<IZelImageImport>(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);  // the refused objects are gone
}

// An outer object that aggregates an exporter made by the class object.
class COuter : public IPersist {
 public:
  using Interfaces = zel::InterfaceList<IPersist>;
  static constexpr bool kAggregatesMarshaler = false;
  // Passes itself as the outer object and asks for IUnknown, as aggregation demands. What comes
  // back is the exporter's own unknown, the one way to its interfaces that does not pass through
  // this object.
  HRESULT FinalConstruct() {
    ComPtr<IClassFactory> f = ClassObject(CLSID_TargaExport);
    return f->CreateInstance(this, IidOf<IUnknown>(), inner.put_void());
  }
  HRESULT GetClassID(CLSID* clsid) override {
    *clsid = CATID_ZelImageExport;  // a mark only the outer object gives
    return S_OK;
  }
  ComPtr<IUnknown> inner;
};
// Stops the build if the framework would not recognise FinalConstruct, since `inner` would then
// stay empty.
static_assert(zel::detail::HasFinalConstruct<COuter>);

TEST(ServerClassObject, AggregatedExporterAnswersThroughItsOuterObject) {
  ComPtr<IPersist> outer = zeltest::MakeInstance<IPersist, COuter>();
  ASSERT_TRUE(outer);
  auto* impl = static_cast<COuter*>(outer.get());
  ComPtr<IZelImageExport> exporter;
  // The interface obtained here delegates its IUnknown methods to the outer object, so holding
  // `exporter` keeps `outer` alive.
  ASSERT_EQ(impl->inner->QueryInterface(IidOf<IZelImageExport>(), exporter.put_void()), S_OK);
  // The outer object decides what it hands out: the settings interface only
  // comes from the inner unknown.
  EXPECT_FALSE(exporter.try_query<ITargaExportCtrl>());
  ComPtr<ITargaExportCtrl> settings;
  EXPECT_EQ(impl->inner->QueryInterface(IidOf<ITargaExportCtrl>(), settings.put_void()), S_OK);
  settings.reset();
  // IUnknown and IPersist of the exporter are the outer object's.
  EXPECT_EQ(exporter.try_query<IUnknown>().get(), outer.try_query<IUnknown>().get());
  ComPtr<IPersist> persist = exporter.try_query<IPersist>();
  ASSERT_TRUE(persist);
  CLSID mark{};
  persist->GetClassID(&mark);
  EXPECT_EQ(mark, CATID_ZelImageExport);
  std::int32_t state = -1, filled = -1;
  double percent = -1;
  EXPECT_EQ(exporter->GetExportState(&state, &filled, &percent), S_OK);
  EXPECT_EQ(state, stateEmpty);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // All three pointers count on the outer object. Only when the last is gone is it destroyed, and
  // its `inner` and the exporter with it.
  exporter.reset();
  persist.reset();
  outer.reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ServerResources, MessageTableAndVersionInformation) {
  HMODULE module = zel::server::ModuleInstance();
  char text[64];
  ASSERT_GT(ZelFormatModuleMessage(module, 0xC7000001u, text, sizeof text), 0u);
  EXPECT_STREQ(text, "Unknown image file format\r\n");
  // An identifier that is not in the message table gives length zero.
  EXPECT_EQ(ZelFormatModuleMessage(module, 0xC7000002u, text, sizeof text), 0u);
  const char* comments = ZelGetVersionString(module, "Comments");
  ASSERT_NE(comments, nullptr);
  EXPECT_STREQ(comments,
               "Portions of this software are based in part on the work of the Independent JPEG "
               "Group");
  EXPECT_EQ(ZelFindResource(module, "TYPELIB", 2), nullptr);
}

}  // namespace

namespace {

class ServerLinkedIn : public zeltest::RegistryTest {};

TEST_F(ServerLinkedIn, RegistrationFromAProgramQuotesItsPath) {
  // Linked into this test program, the module is a program: "Module" is its
  // path in quotation marks, "Module_Raw" the path alone.
  ASSERT_TRUE(zel::server::ModuleIsProgram());
  ASSERT_EQ(DllRegisterServer(), S_OK);
  std::string path = zel::server::ModulePath();
  std::string clsid = "{7A310101-3C5E-4E8B-9D41-6F0A2B1C0101}";  // the Targa exporter
  EXPECT_EQ(zeltest::GetString("CLSID\\" + clsid + "\\InprocServer32"), "\"" + path + "\"");
  char typeLib[4096];
  // The type library has the bare path, unlike InprocServer32: a quoted one would not be usable as
  // a file name.
  ASSERT_EQ(ZelQueryPathOfRegTypeLib(LIBID_ZELIMGIOLib, 1, 0, 1033, typeLib, sizeof typeLib), S_OK);
  EXPECT_EQ(typeLib, path);
  void* out = nullptr;
  // The class is registered, so activation gets as far as loading its server and fails there.
  EXPECT_EQ(
      CoCreateInstance(CLSID_TargaExport, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(), &out),
      CO_E_DLLNOTFOUND);
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_FALSE(zeltest::KeyExists("CLSID\\" + clsid));
}

}  // namespace
