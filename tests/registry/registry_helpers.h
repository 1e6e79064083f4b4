// Helpers for tests that use the registry: a private registry file per test
// and short ways to read and write keys.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zelimgio/registry.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/test_hooks.h"
#include "support/test_support.h"

namespace zeltest {

// Points ZELIMGIO_REGISTRY at a fresh file for the life of the fixture.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    // The process id keeps test programs running side by side apart, and the serial number keeps
    // the tests within one program apart.
    path_ =
        TempPath("registry-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".db");
    // The path is looked up when a connection opens. One left from an earlier test would go on
    // using that test's file.
    ZelRegClose();
    ::setenv("ZELIMGIO_REGISTRY", path_.c_str(), 1);
  }
  void TearDown() override {
    // These settings hold for the whole process. They are put back here because this runs even
    // when a failed ASSERT ended the test early.
    ZelRegFailWritesAfter(-1, 0);
    ZelRegSetBusyTimeout(10000);
    ZelRegClose();
  }
  const std::string& RegistryFile() const { return path_; }

 private:
  std::string path_;
};

// Creates the key if it is missing. A null `name` writes the default value.
inline LONG SetString(const std::string& path, const char* name, const std::string& value) {
  zel::RegKey key;
  LONG r = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           key.put(), nullptr);
  if (r) return r;
  // The size counts the terminating zero.
  return RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

// The string value `name` of HKCR\`path`, or "<missing>" / "<error N>".
inline std::string GetString(const std::string& path, const char* name = nullptr) {
  zel::RegKey key;
  LONG r = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put());
  if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return "<missing key>";
  if (r) return "<error " + std::to_string(r) + ">";
  // A value that does not fit, zero included, is answered as "<error N>" and never cut short.
  char buffer[1024];
  DWORD size = sizeof buffer, type = 0;
  r = RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (r == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return "<missing value>";
  if (r) return "<error " + std::to_string(r) + ">";
  if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
  return std::string(buffer);
}

// False for every failure to open, not just for a missing key.
inline bool KeyExists(const std::string& path) {
  zel::RegKey key;
  return RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) == 0;
}

// A key that cannot be opened gives an empty list, just as one without subkeys does; use KeyExists
// to tell them apart.
inline std::vector<std::string> Subkeys(const std::string& path) {
  std::vector<std::string> names;
  zel::RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put())) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Set again in each round: it goes in as the buffer's size and comes back as the name's length
    // without the zero.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Value names in enumeration order.
inline std::vector<std::string> ValueNames(const std::string& path) {
  std::vector<std::string> names;
  zel::RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put())) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumValueA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
    names.emplace_back(name, size);
  }
  return names;
}

}  // namespace zeltest
