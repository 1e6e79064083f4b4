// What the platform loads on first use rather than with libzelplatform: a
// host that never opens a compound file, a terminal frame or the registry
// maps neither libgsf, curses nor SQLite.
#include <gtest/gtest.h>
#include <zelimgio/registry.h>
#include <zelimgio/storage.h>
#include <zelimgio/ui.h>

#include <fstream>
#include <string>

#include "support/test_support.h"

namespace {

bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

// Each test needs a process in which its plug-in has not been loaded yet, as
// CTest gives it; run together with others, it may find it loaded already.
#define SKIP_IF_MAPPED(library) \
  if (Mapped(library)) GTEST_SKIP() << library << " was loaded by an earlier test"

TEST(PluginTest, StorageLoadsWithTheFirstCompoundFile) {
  SKIP_IF_MAPPED("libzelplatform-storage.so");
  ComPtr<IStorage> memory;
  ASSERT_EQ(ZelCreateMemoryStorage(memory.put()), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(memory->CreateStream(u"s", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.put()),
            S_OK);
  const char junk[600] = "not a compound file";
  ComPtr<IStorage> opened;
  EXPECT_EQ(ZelOpenMemoryStorage(junk, sizeof junk, STGM_READ | STGM_SHARE_EXCLUSIVE, opened.put()),
            STG_E_INVALIDHEADER);
  EXPECT_EQ(ZelOpenFileStorage(zeltest::TempPath("missing.stg").c_str(),
                               STGM_READ | STGM_SHARE_EXCLUSIVE, opened.put()),
            STG_E_FILENOTFOUND);
  EXPECT_FALSE(Mapped("libzelplatform-storage.so"));
  EXPECT_FALSE(Mapped("libgsf"));

  ComPtr<IStorage> file;
  ASSERT_EQ(ZelCreateFileStorage(zeltest::TempPath("plugin.stg").c_str(),
                                 STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, file.put()),
            S_OK);
  EXPECT_TRUE(Mapped("libzelplatform-storage.so"));
  EXPECT_TRUE(Mapped("libgsf"));
}

TEST(PluginTest, TerminalLoadsWithTheFirstTerminalPresenter) {
  SKIP_IF_MAPPED("libzelplatform-terminal.so");
  EXPECT_FALSE(Mapped("libncurses"));
  std::shared_ptr<ZelFramePresenter> presenter = ZelCreateTerminalPresenter();
  ASSERT_TRUE(presenter);
  EXPECT_TRUE(Mapped("libzelplatform-terminal.so"));
  EXPECT_TRUE(Mapped("libncurses"));
}

TEST(PluginTest, SqliteLoadsWithTheFirstRegistryCall) {
  SKIP_IF_MAPPED("libsqlite3");
  char path[4096];
  EXPECT_EQ(ZelRegGetPath(path, sizeof path), ERROR_SUCCESS);
  EXPECT_FALSE(Mapped("libsqlite3"));
  zel::RegKey key;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "PluginTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.put(), nullptr),
            ERROR_SUCCESS);
  EXPECT_TRUE(Mapped("libsqlite3"));
  key.reset();
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "PluginTest"), ERROR_SUCCESS);
}

}  // namespace
