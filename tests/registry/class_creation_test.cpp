// Class creation loads a module only by an absolute path: a relative one would
// be looked up in the host's working folder or library search path.
#include <unistd.h>
#include <zelimgio/registry.h>

#include <string>

#include "registry/registry_helpers.h"

namespace {

class ModulePaths : public zeltest::RegistryTest {};

TEST_F(ModulePaths, OnlyAnAbsolutePathIsLoaded) {
  const char* kClass = "{7A310001-3C5E-4E8B-9D41-6F0A2B1C0001}";  // the Targa importer
  CLSID clsid;
  ASSERT_TRUE(ZelGuidFromText(kClass, &clsid));
  const std::string server = std::string("CLSID\\") + kClass + "\\InprocServer32";
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(ZEL_BINARY_DIR), 0);  // where the module is
  for (const char* relative : {"./libzelimgio.so", "libzelimgio.so", "tests/../libzelimgio.so"}) {
    SCOPED_TRACE(relative);
    ASSERT_EQ(zeltest::SetString(server, nullptr, relative), 0);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IidOf<IClassFactory>(), &out),
              CO_E_BAD_PATH);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(ZelIsModuleLoaded(relative));
  }
  ASSERT_EQ(::chdir(cwd), 0);

  // The absolute path that registration writes, as earlier versions wrote it.
  const std::string absolute = std::string(ZEL_BINARY_DIR) + "/libzelimgio.so";
  ASSERT_EQ(zeltest::SetString(server, nullptr, absolute), 0);
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IidOf<IClassFactory>(),
                             factory.put_void()),
            S_OK);
  factory = nullptr;
  CoFreeUnusedLibraries();
}

}  // namespace
