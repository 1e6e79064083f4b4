// Helpers shared by the tests.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

inline constexpr std::uint8_t kCanary = 0xCD;  // unwritten pixels show as this

std::string DataPath(const std::string& relative);  // under tests/data
std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A fresh directory under the system's temporary folder, removed at exit.
std::string TempDir();
std::string TempPath(const std::string& name);

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& dir);

// Runs a whole import: InitImport, StartReading into a canary-filled buffer
// of the reported size, WaitReading. Returns the InitImport or final result.
struct ImportResult {
  HRESULT hr = E_FAIL;
  std::int32_t width = 0, height = 0, alpha = 0, state = 0, filled = 0;
  bool overrun = false;  // something was written past the buffer's end
  std::vector<std::uint8_t> pixels;
};
ImportResult Import(IZelImageImport* importer, const std::string& path);

}  // namespace zeltest
