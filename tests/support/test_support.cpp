/*
 * Gives the tests their file helpers, one temporary folder per process, a driver that runs an
 * importer from InitImport to its final state, and a leak check around each test. The temporary
 * folder is made when a path in it is first asked for. The leak check needs no call from a test: a
 * static initializer hands it to GoogleTest, which then compares the module lock count before and
 * after.
 */
#include "support/test_support.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "framework/module_lock.h"

namespace zeltest {

std::string DataPath(const std::string& relative) {
  return std::string(ZEL_TEST_DATA) + "/" + relative;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {
struct TempFolder {
  std::string path;
  pid_t owner = ::getpid();  // a forked child that ends with exit() leaves the folder
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelimgio-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the real folder name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
    if (::getpid() != owner) return;
    // With an error_code, remove_all reports failure through it instead of throwing an error from
    // a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

std::string TempDir() {
  static TempFolder folder;
  return folder.path;
}

std::string TempPath(const std::string& name) { return TempDir() + "/" + name; }

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ImportResult Import(IZelImageImport* importer, const std::string& path) {
  ImportResult r;
  r.hr = importer->InitImport(path.c_str());
  if (FAILED(r.hr)) return r;
  importer->GetImageDimensions(&r.width, &r.height);
  importer->GetAlphaDeep(&r.alpha);
  const std::size_t size = std::size_t(r.width) * std::size_t(r.height) * 4;
  // Sixteen guard bytes follow the image. A 7 x 5 image needs 7 * 5 * 4 = 140 bytes, so the buffer
  // has 156, and a change in bytes 140 to 155 sets overrun.
  std::vector<std::uint8_t> buffer(size + 16, kCanary);
  r.hr = importer->StartReading(buffer.data());
  if (FAILED(r.hr)) return r;
  ULONG waitRes = 1;
  importer->WaitReading(INFINITE, &waitRes);
  double percent = 0;
  // From here hr is the result of the finished read, replacing the S_OK that only said it had
  // started.
  r.hr = importer->GetImportState(&r.state, &r.filled, &percent);
  for (std::size_t i = size; i < buffer.size(); ++i) r.overrun |= buffer[i] != kCanary;
  // The guard bytes are cut off so that pixels can be compared directly with another import of the
  // same size.
  buffer.erase(buffer.begin() + std::ptrdiff_t(size), buffer.end());
  r.pixels = std::move(buffer);
  return r;
}

}  // namespace zeltest

namespace {

// The module a test reached through the registry, if one is loaded: its
// DllCanUnloadNow, or null.
using CanUnloadFn = HRESULT (*)();
CanUnloadFn LoadedModuleCanUnload() {
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("/libzelimgio.so")) *static_cast<std::string*>(out) = name;
        return 0;
      },
      &path);
  if (path.empty()) return nullptr;
  // RTLD_NOLOAD returns a handle only if the module is already in the process, so looking for it
  // never loads it.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!module) return nullptr;
  auto fn = reinterpret_cast<CanUnloadFn>(::dlsym(module, "DllCanUnloadNow"));
  ::dlclose(module);  // still loaded by whoever loaded it
  return fn;
}

// After every test, as COM test suites check: the module's lock count (live
// objects, class objects held, LockServer locks) is where the test found it,
// and a loaded module that could unload before still can.
class ModuleLeakCheck : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    locks_ = zel::ModuleLockCount().load();
    CanUnloadFn canUnload = LoadedModuleCanUnload();
    // With no module loaded this counts as unloadable, so a module that the test itself loads is
    // checked at the end as well.
    couldUnload_ = !canUnload || canUnload() == S_OK;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    EXPECT_EQ(zel::ModuleLockCount().load(), locks_)
        << "the test left objects or module locks alive";
    CanUnloadFn canUnload = LoadedModuleCanUnload();
    if (couldUnload_ && canUnload) {
      EXPECT_EQ(canUnload(), S_OK) << "the test left objects or locks alive in the loaded module";
    }
  }
  std::int32_t locks_ = 0;
  bool couldUnload_ = true;
};

const bool registered = [] {
  // The listener list takes ownership of the object and deletes it.
  testing::UnitTest::GetInstance()->listeners().Append(new ModuleLeakCheck);
  return true;
}();

}  // namespace
