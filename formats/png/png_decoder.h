// TLPngReadChannel: reads one PNG file with our own decoder (ISA-L inflate,
// our unfiltering and conversion), row by row, with the outcomes of the
// libpng path: the same pixels, the same files refused, the same rows of an
// interlaced file filled by each pass.
//
// The file is opened once (read/source.h): every thread of the read reads
// that one descriptor. The header is read on the caller's thread. The rows:
// for an image whose filtered data is small, everything is inflated before
// the first row; for a larger one a second thread inflates ahead through a
// ring of about 2 MiB while the worker unfilters and converts. A file that
// cannot be read at offsets (a pipe) is read once, in order, by the exact
// inflater alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "formats/meta/meta_probe.h"
#include "formats/png/png_format.h"
#include "formats/png/png_pixels.h"
#include "formats/png/read/chunks.h"
#include "formats/png/read/handoff.h"
#include "formats/png/read/row_plan.h"
#include "formats/png/read/source.h"
#include "formats/png/read/tuning.h"
#include "framework/channel.h"

namespace zel {

class TLPngReadChannel : public TLChannel {
 public:
  TLPngReadChannel();
  ~TLPngReadChannel() override;

  // Opens `fileName`, reads the chunks up to the image data and fills
  // `header`. Throws Errors: errBadParameter, errOpen, errRead.
  void OpenRead(const char* fileName, png::HeaderRecord* header);
  // Before the first Read: where the stages work (tests choose small sizes).
  void SetTuning(const png::ReadTuning& tuning) { tuning_ = tuning; }
  // Before the first Read: reads give up, and Read throws, once `*cancel`
  // is above 0 (the importer's cancel count). A pipe's writer may be slow.
  void StopWith(const std::atomic<std::int32_t>* cancel) { source_.StopWith(cancel); }
  // Stops the inflating thread and closes the file.
  std::int32_t Close() override;
  // One row of 4 × width bytes per call; every pass asks for every image row,
  // top to bottom, and fills only the pixels of its pass.
  std::int32_t Read(void* buffer, std::int32_t length) override;
  std::int32_t Write(const void* buffer, std::int32_t length) override;

  // 8 when the file carries alpha (colour types 4 and 6, or a tRNS chunk).
  std::int32_t AlphaDepth() const { return alphaDepth_; }
  // After OpenRead: the metadata chunks before the image data, where that
  // data begins, and a descriptor of its own on a regular file (-1 for a
  // stream) for reading the chunks after it (png_meta.h's ReadTrailer)
  // without touching the image's readers.
  meta::Metadata& Metadata() { return metadata_; }
  const png::IdatStart& ImageData() const { return idat_; }
  int DuplicateFile() const;

  // The channels of a 16-bit file's samples: its own, and alpha for a tRNS
  // colour (0 there, 65535 elsewhere); 0 for a file of 8 bits or fewer.
  int SampleChannels() const;
  // Before the first Read of a 16-bit file: each row read also fills its
  // pixels in `samples` (top row first, SampleChannels() values a pixel).
  void SetSamples(std::uint16_t* samples) { samples_ = samples; }

 private:
  void Start();
  void StopInflating();
  // Waits for global row g; false when it never comes.
  bool WaitForRow(std::int64_t g);
  // Throws what ended the inflater: errOutOfMemory or errRead.
  [[noreturn]] void Fail();
  void ReadPassRow(std::int32_t pass, std::int32_t y, std::uint8_t* out);
  // The unfiltered row `in` of `w` pixels at columns x0, x0 + dx, ... of image row y.
  void PutSamples(const std::uint8_t* in, std::uint32_t y, std::uint32_t x0, std::uint32_t dx,
                  std::uint32_t w);

  png::Source source_;  // before every reader of it
  png::FileBytes file_;
  png::ReadTuning tuning_;
  png::IdatStart idat_;
  png::RowPlan plan_;
  png::PixelFormat format_;
  std::unique_ptr<png::PixelConverter> converter_;
  png::HeaderRecord header_{};
  meta::Metadata metadata_;
  std::int32_t alphaDepth_ = 0;
  std::int32_t rowBytes_ = 0;
  int bpp_ = 1;  // bytes of a whole pixel for the filters
  std::uint16_t* samples_ = nullptr;

  bool open_ = false;
  bool started_ = false;
  bool failed_ = false;
  std::int64_t calls_ = 0;       // rows read so far, over all passes
  std::int64_t totalCalls_ = 0;  // passes × height

  std::vector<std::uint8_t> ringBytes_;
  png::RowRing ring_;
  std::vector<std::uint8_t> prev_, cur_, pixels_;
  png::StreamCheck check_;
  std::thread inflater_, checker_;
};

}  // namespace zel
