// pngtest::LibpngReader: reads one PNG file through libpng, row by row, into
// rows of 4 × width bytes, blue, green, red, alpha. It is the reference our
// reader (TLPngReadChannel) is held against by the tests and the oracle fuzz
// target (png_oracle.h): the same calls, with libpng's transformations to
// 8-bit BGRA and the reader's bounds on what a file may declare.
#pragma once

#include <cstdint>
#include <cstdio>

#include "formats/png/png_format.h"
#include "framework/channel.h"

struct png_struct_def;
struct png_info_def;

namespace pngtest {

class LibpngReader : public zel::TLChannel {
 public:
  LibpngReader() = default;
  ~LibpngReader() override;

  // Opens `fileName`, reads the chunks up to the image data, sets up the
  // transformations to 8-bit BGRA and fills `header`. Throws Errors.
  void OpenRead(const char* fileName, zel::png::HeaderRecord* header);
  // Releases the library and closes the file; damage after the image data
  // is ignored.
  std::int32_t Close() override;
  // One row per call; every pass asks for every image row, top to bottom.
  std::int32_t Read(void* buffer, std::int32_t length) override;
  // A reader only: throws errWrongMode.
  std::int32_t Write(const void* buffer, std::int32_t length) override;

  // 8 when the file carries alpha (colour types 4 and 6, or a tRNS chunk).
  std::int32_t AlphaDepth() const { return alphaDepth_; }

 private:
  // Destroys the library structures, first reading the chunks after the
  // image data when asked and the image is complete.
  void ReleaseLibrary(bool finish);

  std::FILE* file_ = nullptr;
  png_struct_def* png_ = nullptr;
  png_info_def* info_ = nullptr;
  std::int32_t rowBytes_ = 0;
  std::int64_t rowsLeft_ = 0;  // pass count × height, counted down
  std::int32_t alphaDepth_ = 0;
  // Set by the first library error: the library's state is then undefined,
  // so nothing but its destruction is asked of it afterwards.
  bool failed_ = false;
};

}  // namespace pngtest
