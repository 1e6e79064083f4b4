// TLPngChannel: writes one PNG file through libpng, the exporter's bottom
// channel (it opens the file itself). It takes whole rows of 4 × width bytes,
// blue, green, red, alpha, or the whole image for the encoder of
// png_encoder.h. Reading is TLPngReadChannel's (png_decoder.h), our own
// decoder; the tests hold it against libpng's reading in
// tests/formats/png/libpng_reader.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "formats/png/png_choice.h"
#include "formats/png/png_encoder.h"
#include "formats/png/png_format.h"
#include "formats/png/png_meta.h"
#include "framework/channel.h"

struct png_struct_def;
struct png_info_def;

namespace zel {

class TLPngChannel : public TLChannel {
 public:
  TLPngChannel() = default;
  ~TLPngChannel() override;

  // Creates (or truncates) `fileName` and the library's write structures.
  void OpenWrite(const char* fileName);
  // Writes the signature and the header chunk from `settings` and prepares
  // row writing; stores the pass count into `settings`. A colour type but
  // RGBA comes with `colours`: its palette (PLTE, and tRNS for the
  // transparent entries) or its tRNS key, and, for WriteImage, how the BGRA
  // pixels become its samples; it must outlive WriteImage. `samples`: the
  // 16-bit samples WriteImage writes in place of the pixels. The chunks of
  // `metadata` (may be null) go with the header.
  void BeginWrite(png::SettingsRecord* settings, const png::ColourChoice* colours = nullptr,
                  const std::uint16_t* samples = nullptr, std::int32_t sampleChannels = 0,
                  const meta::Metadata* metadata = nullptr);

  // After BeginWrite, in place of the rows of Write: writes the image data of
  // every pass from the caller's BGRA buffer (bottom row first) with the
  // encoder of png_encoder.h; Close then ends the file. Throws Errors.
  void WriteImage(const std::uint8_t* pixels, int threads, const png::EncodeHooks& hooks);

  // Finishes the file, releases the library and closes the file. A failure
  // to finish it throws (errWrite, or errClose when the file cannot be
  // closed), after releasing.
  std::int32_t Close() override;
  // A writer only: throws errWrongMode.
  std::int32_t Read(void* buffer, std::int32_t length) override;
  // One row per call; every pass gives every image row, top to bottom.
  std::int32_t Write(const void* buffer, std::int32_t length) override;

 private:
  // Destroys the library structures, first finishing the file when asked
  // and the image is complete; true when that finishing step succeeded.
  bool ReleaseLibrary(bool finish);

  std::FILE* file_ = nullptr;
  png_struct_def* png_ = nullptr;
  png_info_def* info_ = nullptr;
  std::int32_t rowBytes_ = 0;
  std::int64_t rowsLeft_ = 0;  // pass count × height, counted down
  png::EncodeImage image_;     // what BeginWrite began, for WriteImage
  bool encoded_ = false;       // the image data came from WriteImage
  // Set by the first library error: the library's state is then undefined,
  // so nothing but its destruction is asked of it afterwards.
  bool failed_ = false;
};

}  // namespace zel
