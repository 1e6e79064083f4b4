#include "support/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zeltest {

std::string DataPath(const std::string& relative) { return std::string(ZEL_TEST_DATA) + "/" + relative; }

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
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelimgio-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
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

ImportResult Import(IZelImageImport* importer, const std::string& path) {
  ImportResult r;
  r.hr = importer->InitImport(path.c_str());
  if (FAILED(r.hr)) return r;
  importer->GetImageDimensions(&r.width, &r.height);
  importer->GetAlphaDeep(&r.alpha);
  r.pixels.assign(std::size_t(r.width) * std::size_t(r.height) * 4 + 4, kCanary);
  r.hr = importer->StartReading(r.pixels.data());
  if (FAILED(r.hr)) return r;
  ULONG waitRes = 1;
  importer->WaitReading(INFINITE, &waitRes);
  double percent = 0;
  r.hr = importer->GetImportState(&r.state, &r.filled, &percent);
  r.pixels.resize(r.pixels.size() - 4);
  return r;
}

}  // namespace zeltest
