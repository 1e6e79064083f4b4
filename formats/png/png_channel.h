// TLPngChannel: one PNG file in one direction, through libpng. It is the
// bottom channel of its stream (it opens the file itself) and moves whole
// rows of 4 × width bytes, blue, green, red, alpha, between the caller and
// the library.
#pragma once

#include <cstdint>
#include <cstdio>

#include "formats/png/png_encoder.h"
#include "formats/png/png_format.h"
#include "framework/channel.h"

struct png_struct_def;
struct png_info_def;

namespace zel {

class TLPngChannel : public TLChannel {
 public:
  TLPngChannel() = default;
  ~TLPngChannel() override;

  // Opens `fileName`, reads the chunks up to the image data, sets up the
  // transformations to 8-bit BGRA and fills `header`. Throws Errors.
  void OpenRead(const char* fileName, png::HeaderRecord* header);
  // Creates (or truncates) `fileName` and the library's write structures.
  void OpenWrite(const char* fileName);
  // Writes the signature and the header chunk from `settings` and prepares
  // row writing; stores the pass count into `settings`.
  void BeginWrite(png::SettingsRecord* settings);

  // After BeginWrite, in place of the rows of Write: writes the image data of
  // every pass from the caller's BGRA buffer (bottom row first) with the
  // encoder of png_encoder.h; Close then ends the file. Throws Errors.
  void WriteImage(const std::uint8_t* pixels, int threads, const png::EncodeHooks& hooks);

  // Releases the library and closes the file. Reading: damage after the
  // image data is ignored. Writing: a failure to finish the file throws
  // (errWrite, or errClose when the file cannot be closed), after releasing.
  std::int32_t Close() override;
  // One row per call; every pass asks for every image row, top to bottom.
  std::int32_t Read(void* buffer, std::int32_t length) override;
  std::int32_t Write(const void* buffer, std::int32_t length) override;

  // 8 when the file carries alpha (colour types 4 and 6, or a tRNS chunk).
  std::int32_t AlphaDepth() const { return alphaDepth_; }

 private:
  enum : std::uint8_t { kReading = 0, kWriting = 1 };

  // Destroys the library structures, first finishing the file when asked
  // and the image is complete; true when that finishing step succeeded.
  bool ReleaseLibrary(bool finish);

  std::FILE* file_ = nullptr;
  std::uint8_t direction_ = kReading;
  png_struct_def* png_ = nullptr;
  png_info_def* info_ = nullptr;
  std::int32_t rowBytes_ = 0;
  std::int64_t rowsLeft_ = 0;  // pass count × height, counted down
  std::int32_t alphaDepth_ = 0;
  png::EncodeImage image_;  // what BeginWrite began, for WriteImage
  bool encoded_ = false;    // the image data came from WriteImage
  // Set by the first library error: the library's state is then undefined,
  // so nothing but its destruction is asked of it afterwards.
  bool failed_ = false;
};

}  // namespace zel
