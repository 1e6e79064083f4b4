// Stretches of the stream walked ahead on helper threads. Each begins at the
// first bit past its offset where a dynamic block header that zlib takes
// starts (block_finder.h): a guess, which the walk from the start confirms
// by arriving at that very bit. From a true block start the walk is the same
// whoever makes it, so a confirmed stretch is taken as if walked, and its
// output, kept as it was walked, goes to the fast inflater through the relay.
#pragma once

#include <memory>

#include "formats/png/read/chunks.h"
#include "formats/png/read/handoff.h"
#include "formats/png/read/tuning.h"
#include "formats/png/read/walker.h"

namespace zel::png {

class StretchPool : public BlockStartHook {
 public:
  // Starts `threads` helpers over the stream that begins at `start` in a
  // file read at offsets; confirmed stretches go to check.relay. Throws
  // std::bad_alloc. Without a thread, it offers nothing.
  static std::unique_ptr<StretchPool> Start(Source& source, const IdatStart& start, int threads,
                                            StreamCheck& check, const ReadTuning& tuning);
  // Stops the helpers and waits for them.
  virtual ~StretchPool() = default;

 protected:
  StretchPool() = default;
};

}  // namespace zel::png
