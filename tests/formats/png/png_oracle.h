// Our PNG reader beside libpng's (libpng_reader.h), call for call: the same
// header, the same alpha depth, the same row at which reading fails (or none),
// and, for an image that reads, the same buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/png/png_decoder.h"
#include "tests/formats/png/libpng_reader.h"

namespace pngtest {

struct Outcome {
  bool opened = false;
  zel::png::HeaderRecord header{};
  std::int32_t alpha = 0;
  std::int64_t failedAt = -1;  // the Read call that threw, -1 for none
  std::vector<std::uint8_t> pixels;
};

// Reads `path` as the importer does (every pass over every row, bottom-up
// rows); images above `maxPixels` are only opened. `prepare` sees the
// channel before it opens the file.
template <class Channel>
Outcome ReadAll(const std::string& path, std::uint64_t maxPixels,
                const std::function<void(Channel&)>& prepare = {}) {
  Outcome o;
  Channel channel;
  if (prepare) prepare(channel);
  try {
    channel.OpenRead(path.c_str(), &o.header);
  } catch (zel::Errors) {
    return o;
  }
  o.opened = true;
  o.alpha = channel.AlphaDepth();
  const std::int32_t w = o.header.width, h = o.header.height;
  if (std::uint64_t(w) * std::uint64_t(h) > maxPixels) return o;
  o.pixels.assign(std::size_t(w) * std::size_t(h) * 4, 0xA5);
  std::int64_t call = 0;
  try {
    for (std::int32_t pass = 0; pass < o.header.passes; ++pass)
      for (std::int32_t i = 0; i < h; ++i, ++call)
        channel.Read(o.pixels.data() + std::size_t(h - 1 - i) * std::size_t(w) * 4, w * 4);
    channel.Close();
  } catch (zel::Errors) {
    o.failedAt = call;
    o.pixels.clear();
  }
  return o;
}

inline Outcome ReadWithLibpng(const std::string& path, std::uint64_t maxPixels = 1u << 26) {
  return ReadAll<LibpngReader>(path, maxPixels);
}
inline Outcome ReadWithOurs(const std::string& path, std::uint64_t maxPixels = 1u << 26) {
  return ReadAll<zel::TLPngReadChannel>(path, maxPixels);
}
// With the stages placed by `tuning` (read/tuning.h).
inline Outcome ReadWithOurs(const std::string& path, const zel::png::ReadTuning& tuning,
                            std::uint64_t maxPixels = 1u << 26) {
  return ReadAll<zel::TLPngReadChannel>(
      path, maxPixels, [&tuning](zel::TLPngReadChannel& c) { c.SetTuning(tuning); });
}

// Empty when both agree; otherwise what differs.
inline std::string Differences(const Outcome& libpng, const Outcome& ours) {
  if (libpng.opened != ours.opened)
    return std::string("opened: libpng ") + (libpng.opened ? "yes" : "no") + ", ours " +
           (ours.opened ? "yes" : "no");
  if (!libpng.opened) return "";
  const auto& a = libpng.header;
  const auto& b = ours.header;
  if (a.width != b.width || a.height != b.height || a.colorType != b.colorType ||
      a.bitDepth != b.bitDepth || a.interlace != b.interlace || a.passes != b.passes ||
      a.compression != b.compression || a.filter != b.filter)
    return "header differs";
  if (libpng.alpha != ours.alpha) return "alpha depth differs";
  if (libpng.failedAt != ours.failedAt)
    return "failed at call " + std::to_string(libpng.failedAt) + " with libpng, " +
           std::to_string(ours.failedAt) + " with ours";
  if (libpng.pixels != ours.pixels) return "pixels differ";
  return "";
}

}  // namespace pngtest
