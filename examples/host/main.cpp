// A small zelimgio host: reads an image through the import query, shows the
// importer's progress, and writes it through the export query in the format
// that the output's extension names.
//
//   zelimgio-example IN OUT
//
// The query classes are found through the registry ($ZELIMGIO_REGISTRY or
// $XDG_DATA_HOME/zelimgio/registry.db); when they are not registered yet the
// program registers the installed module first, as a setup program would.
#include <zelimgio/com.h>
#include <zelimgio/errors.h>
#include <zelimgio/registry.h>
#include <zelimgio/zelimgio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifndef ZELIMGIO_MODULE_PATH
#define ZELIMGIO_MODULE_PATH "libzelimgio.so"
#endif

namespace {

template <class T>
HRESULT Create(REFCLSID clsid, ComPtr<T>& object) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<T>(), object.put_void());
}

// Waits for a worker, printing its percentage; `wait` and `state` are the
// object's WaitReading/GetImportState or WaitWriting/GetExportState.
template <class Wait, class State>
HRESULT Follow(const char* verb, Wait wait, State state) {
  std::int32_t current = 0;
  double percent = 0;
  for (;;) {
    ULONG result = 0;
    HRESULT hr = wait(100, &result);
    if (FAILED(hr)) return hr;
    state(&current, &percent);
    std::fprintf(stderr, "\r%s %3.0f%%", verb, percent);
    if (result != WAIT_TIMEOUT) break;
  }
  std::fputc('\n', stderr);
  HRESULT hr = state(&current, &percent);
  if (SUCCEEDED(hr) && current != stateDone) hr = E_FAIL;
  return hr;
}

// The failure in words; an open failure with the system's reason.
int Fail(const char* what, HRESULT hr, DWORD context = ZEL_TEXT_READING) {
  std::fprintf(stderr, "zelimgio-example: %s: %s", what, ZelErrorText(hr, context));
  if (hr == HRESULT_FROM_WIN32(ERROR_OPEN_FAILED) && ZelLastOpenError() != 0)
    std::fprintf(stderr, ": %s", std::strerror(ZelLastOpenError()));
  std::fputc('\n', stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zelimgio-example IN OUT\n");
    return 2;
  }
  const char* in = argv[1];
  const char* out = argv[2];

  ComPtr<IZelImageImportQuery> importQuery;
  HRESULT hr = Create(CLSID_ImageImportQuery, importQuery);
  if (FAILED(hr)) {  // REGDB_E_CLASSNOTREG on a fresh registry
    hr = ZelRegisterServer(ZELIMGIO_MODULE_PATH, true);
    if (FAILED(hr)) return Fail("registering " ZELIMGIO_MODULE_PATH, hr);
    hr = Create(CLSID_ImageImportQuery, importQuery);
  }
  if (FAILED(hr)) return Fail("creating the import query", hr);

  // Filter index 1, the all-images line: the query picks the importer by the
  // file's signature or extension and opens the file.
  ComPtr<IZelImageImport> importer;
  hr = importQuery->GetImportObject(in, 1, importer.put());
  if (FAILED(hr)) return Fail("opening the input", hr);
  std::int32_t width = 0, height = 0;
  hr = importer->GetImageDimensions(&width, &height);
  if (FAILED(hr)) return Fail("reading the dimensions", hr);
  std::printf("%s: %d x %d\n", in, width, height);

  // 32-bit pixels, four bytes each (blue, green, red, alpha).
  std::vector<BYTE> pixels(std::size_t(width) * std::size_t(height) * 4);
  hr = importer->StartReading(pixels.data());
  if (SUCCEEDED(hr))
    hr = Follow(
        "reading", [&](ULONG t, ULONG* r) { return importer->WaitReading(t, r); },
        [&](std::int32_t* s, double* p) { return importer->GetImportState(s, nullptr, p); });
  if (FAILED(hr)) return Fail("reading the image", hr);
  importer = nullptr;

  ComPtr<IZelImageExportQuery> exportQuery;
  hr = Create(CLSID_ImageExportQuery, exportQuery);
  if (FAILED(hr)) return Fail("creating the export query", hr);
  // Index -1: the exporter is chosen by OUT's extension; no stored settings.
  ComPtr<IZelImageExport> exporter;
  hr = exportQuery->GetExportObject(out, -1, nullptr, exporter.put());
  if (FAILED(hr)) return Fail("creating the output", hr, ZEL_TEXT_WRITING);
  hr = exporter->StartWriting(pixels.data(), width, height);
  if (SUCCEEDED(hr))
    hr = Follow(
        "writing", [&](ULONG t, ULONG* r) { return exporter->WaitWriting(t, r); },
        [&](std::int32_t* s, double* p) { return exporter->GetExportState(s, nullptr, p); });
  if (FAILED(hr)) return Fail("writing the image", hr, ZEL_TEXT_WRITING);
  std::printf("%s written\n", out);
  return 0;
}
