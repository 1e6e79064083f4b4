// The stream check: the walk from the start of the image data's zlib stream
// under zlib's rules (walker.h), with helpers walking ahead in a long one
// (stretch_pool.h). Its progress lets the fast inflater publish only rows
// that zlib would also produce.
#pragma once

#include <cstdint>

#include "formats/png/read/chunks.h"
#include "formats/png/read/handoff.h"
#include "formats/png/read/tuning.h"

namespace zel::png {

// Walks the stream from `start` (read from `source` with a reader of its
// own) and fills `check`; the image takes `imageBytes` of it. A stream that
// declares a window below 32 KiB is left to the exact inflater and not
// walked. In a file read at offsets, `helpers` more threads walk later
// stretches of a long stream ahead, where `tuning` places them. Throws
// nothing: out of memory, the walk ends where it is and the exact inflater
// decides the rest.
void CheckStream(Source& source, const IdatStart& start, std::int64_t imageBytes,
                 StreamCheck& check, int helpers = 0, const ReadTuning& tuning = {});

}  // namespace zel::png
