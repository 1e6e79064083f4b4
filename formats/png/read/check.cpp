#include "formats/png/read/check.h"

#include <memory>
#include <new>

#include "formats/png/read/faults.h"
#include "formats/png/read/stretch_pool.h"
#include "formats/png/read/walker.h"

namespace zel::png {

void CheckStream(Source& source, const IdatStart& start, std::int64_t imageBytes,
                 StreamCheck& check, int helpers, const ReadTuning& tuning) {
  // Where the exact inflater must take over, or Walker::kSound.
  std::int64_t refused = 0;
  std::int64_t walkerOut = 0;
  try {
    AllocationPoint(ReaderThread::kCheck);
    FileBytes file;
    if (file.Open(source, start.offset)) {
      Bits bits(file, &walkerOut);
      std::uint32_t cmf = 0;
      if (bits.Start(start) && bits.Need(8)) cmf = bits.Peek(8);
      // Small windows and odd starts: the exact inflater decides.
      if (start.length > 0 && (cmf >> 4) == 7) {
        std::unique_ptr<StretchPool> pool;
        try {
          // Only a file read at offsets has stretches to walk ahead.
          if (helpers > 0 && source.Seekable())
            pool = StretchPool::Start(source, start, helpers, check, tuning);
        } catch (const std::bad_alloc&) {
          pool.reset();  // the walk goes alone
        }
        Walker walker(bits, check, &walkerOut, imageBytes, pool.get());
        refused = walker.Run();
      }
    }
  } catch (const std::bad_alloc&) {
    // What the walk has passed stays sound; the exact inflater decides the rest.
    refused = check.Sound();
  }
  if (refused == Walker::kStopped) refused = check.Sound();
  check.checked.store((refused == Walker::kSound ? StreamCheck::kClean : refused) |
                          StreamCheck::kDone,
                      std::memory_order_release);
  check.checked.notify_all();
}

}  // namespace zel::png
