// PNG's metadata chunks: iCCP, eXIf, tEXt, zTXt, iTXt (XMP among them),
// pHYs, gAMA, cHRM, sRGB and cICP, read into meta::Metadata and written
// from it.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/meta/meta_probe.h"
#include "formats/png/read/chunks.h"

namespace zel::png {

// Whether the reader keeps a chunk of this name.
bool IsMetadataChunk(std::uint32_t name);
// The meta* bit of what a metadata chunk carries.
std::uint32_t MetadataBit(std::uint32_t name);
// The most of a metadata chunk the reader takes; a longer one is left out.
inline constexpr std::uint32_t kMaxMetadataChunk = std::uint32_t(64) << 20;

// One metadata chunk's data, its checksum already matched, into `m`: a chunk
// that is damaged (wrong length, bad compressed data, a profile or EXIF that
// does not hold together) is left out and named in m->dropped. Of a chunk
// that may appear once, the first is kept.
void DecodeMetadataChunk(std::uint32_t name, const std::uint8_t* data, std::size_t size,
                         meta::Metadata* m);

// Reads the metadata chunks after the image data of a regular file open as
// `fd` (its own descriptor, read at offsets), walking the chunk headers
// from the first IDAT chunk up to IEND. Damage ends the walk; the picture
// is not concerned.
void ReadTrailer(int fd, const IdatStart& idat, meta::Metadata* m);

struct OutChunk {
  char name[5];
  meta::Bytes data;
};
// The chunks that carry `m` in a file of `components` colour components
// (1 grey, 3 colour): `early` go before PLTE (colour chunks), `late` after
// it, before the image data. What PNG cannot hold is left out.
void MetadataChunks(const meta::Metadata& m, int components, std::vector<OutChunk>* early,
                    std::vector<OutChunk>* late);

}  // namespace zel::png
