#include "formats/png/png_idat.h"

#include "formats/png/png_scan.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zel::png {

namespace {
// The most of a chunk handed to ISA-L at once.
constexpr std::size_t kFileBlock = std::size_t(256) << 10;
}  // namespace

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool ReadChunkHeader(FileBytes& file, std::uint32_t* length, std::uint32_t* name,
                     std::uint32_t* crc) {
  std::uint8_t head[8];
  if (!file.Read(head, 8)) return false;
  *length = Be32(head);
  if (*length > 0x7FFFFFFFu) return false;
  for (int i = 4; i < 8; ++i) {
    const std::uint8_t c = head[i];
    if (c < 'A' || c > 'z' || (c > 'Z' && c < 'a')) return false;
  }
  *name = Be32(head + 4);
  *crc = Crc32(0, head + 4, 4);
  return true;
}

std::size_t RowPlan::RowSize(std::int64_t g) const {
  for (std::size_t p = passFirst.size(); p-- > 0;)
    if (passRows[p] > 0 && g >= passFirst[p]) return passBytes[p];
  return 0;
}

namespace {

// Waits until row g has a free slot; false once the consumer has stopped.
// The consumer is told of every row before this thread sleeps.
bool WaitForSlot(RowRing& ring, std::int64_t g) {
  for (bool told = false;;) {
    if (ring.stop.load(std::memory_order_acquire)) return false;
    const std::int64_t released = ring.released.load(std::memory_order_acquire);
    if (g - released < ring.slots) return true;
    if (!told) {
      ring.produced.notify_one();
      told = true;
      continue;
    }
    ring.released.wait(released, std::memory_order_acquire);
  }
}

// Rows become visible at once; a waiting consumer is woken every few rows
// (and before this thread waits, and at the end), not for each.
void Publish(RowRing& ring, std::int64_t rows, std::int64_t before) {
  ring.produced.store(rows, std::memory_order_release);
  if (rows / RowRing::kWakeEvery != before / RowRing::kWakeEvery) ring.produced.notify_one();
}
void Publish(RowRing& ring, std::int64_t rows) { Publish(ring, rows, rows - 1); }

// Reads the 4 checksum bytes of the chunk being left and compares.
bool CrcMatches(FileBytes& file, std::uint32_t crc) {
  std::uint8_t stored[4];
  return file.Read(stored, 4) && Be32(stored) == crc;
}

// The chunk chain as both inflaters walk it. The chain ends at the first
// chunk that is not IDAT, as libpng's does; that chunk is left unread.
struct IdatCursor {
  FileBytes& file;
  std::uint32_t left = 0;  // data bytes of the current chunk not yet taken
  std::uint32_t crc = 0;
  enum class Crc { kPending, kMatched, kFailed } state = Crc::kPending;  // the current chunk's

  bool Restart(const IdatStart& start) {
    left = start.length;
    crc = Crc32(0, reinterpret_cast<const std::uint8_t*>("IDAT"), 4);
    state = Crc::kPending;
    return file.SeekTo(start.offset);
  }
  // Moves past every finished chunk to the next data byte: checks the CRC of
  // each chunk left, then needs an IDAT header. False where libpng fails, or
  // where the chain ends.
  bool NextChunk() {
    while (left == 0) {
      if (!EndChunk()) return false;
      if (file.Fill(8) < 8 || Be32(file.Data() + 4) != kIDAT) return false;
      std::uint32_t length = 0, name = 0;
      if (!ReadChunkHeader(file, &length, &name, &crc)) {
        state = Crc::kFailed;
        return false;
      }
      left = length;
      state = Crc::kPending;
    }
    return true;
  }
  // Passes over the rest of the current chunk and checks its CRC, once.
  bool EndChunk() {
    if (state == Crc::kPending) {
      state = file.Skip(left, &crc) && CrcMatches(file, crc) ? Crc::kMatched : Crc::kFailed;
      left = 0;
    }
    return state == Crc::kMatched;
  }
};

// Waits until the stream is known sound past output offset `end`; false
// when zlib refuses it before (or the consumer has stopped).
bool WaitForCheck(StreamCheck& check, RowRing& ring, std::int64_t end) {
  for (;;) {
    const std::int64_t checked = check.checked.load(std::memory_order_acquire);
    if ((checked & ~StreamCheck::kDone) > end) return true;
    if ((checked & StreamCheck::kDone) || ring.stop.load(std::memory_order_acquire)) return false;
    check.checked.wait(checked, std::memory_order_acquire);
  }
}

// Bytes of output from values a helper inflated: a byte, or a mark with the
// position of a byte of the window before. `table` maps every value to its
// byte: itself below 256, the window from kWindowMark on.
void Resolve(std::uint8_t* to, const std::uint16_t* values, std::size_t n,
             const std::uint8_t* table) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 8));
    // The high bytes' top bits are the marks.
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) & 0xAAAA) {
      for (std::size_t k = i; k < i + 16; ++k) to[k] = table[values[k]];
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(a, b));
    }
  }
#endif
  for (; i < n; ++i) to[i] = table[values[i]];
}

// ISA-L over whole chunks, joined by the stretches the check's helpers
// inflated ahead. Returns -1 for a clean success; otherwise the rows
// published so far, and the exact inflater takes over.
std::int64_t InflateFast(IdatCursor& in, const RowPlan& plan, RowRing& ring, StreamCheck& check,
                         bool wait, bool* stopped) {
  constexpr std::size_t kWindow = Inflated::kWindow;
  // Once this returns, stretches inflated ahead are of no use.
  struct CloseRelay {
    Relay& relay;
    ~CloseRelay() { relay.Close(); }
  } closeRelay{check.relay};
  auto state = std::make_unique<inflate_state>();
  FileBytes& file = in.file;

  // ISA-L takes a 64 KiB window and a preset dictionary that zlib refuses:
  // such headers, and a header split across chunks, go to the exact path.
  if (in.left < 2 || file.Fill(2) < 2) return 0;
  const std::uint8_t cmf = file.Data()[0], flg = file.Data()[1];
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) return 0;
  // ISA-L inflates the raw stream and the Adler-32 is kept here, since
  // stretches inflated ahead join the output.
  in.crc = Crc32(in.crc, file.Data(), 2);
  file.Consume(2);
  in.left -= 2;
  std::int64_t fed = 2;  // stream bytes taken from the chunks
  std::uint32_t adler = 1;
  const auto restart = [&] {
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_DEFLATE;
  };
  restart();

  bool inputEnded = false;
  // Hands ISA-L the next piece of image data; false when there is none or a
  // chunk boundary is not as it should be.
  // Chunks shorter than kGatherBelow are gathered whole into `staging`,
  // each CRC checked before the next chunk's data is taken, so that ISA-L
  // is not started again for every few bytes.
  constexpr std::uint32_t kGatherBelow = 4096;
  std::vector<std::uint8_t> staging;
  auto refill = [&]() -> bool {
    if (in.left == 0 && !in.NextChunk()) return false;
    if (in.left < kGatherBelow) {
      if (staging.empty()) staging.resize(std::size_t(64) << 10);
      std::size_t have = 0;
      while (have + in.left <= staging.size()) {
        const std::size_t take = in.left;
        // A chunk the file cuts short is not taken (below).
        if (file.Fill(take) < take) break;
        std::memcpy(staging.data() + have, file.Data(), take);
        in.crc = Crc32(in.crc, file.Data(), take);
        file.Consume(take);
        in.left = 0;
        have += take;
        // The chain's end or a bad CRC: the next refill finds it again.
        if (!in.NextChunk() || in.left >= kGatherBelow) break;
      }
      if (have == 0) return false;
      state->next_in = staging.data();
      state->avail_in = std::uint32_t(have);
      fed += std::int64_t(have);
      return true;
    }
    // A chunk the file cuts short fails in libpng as soon as its piece is
    // read: none of it is inflated here.
    const std::size_t take = std::min<std::size_t>(in.left, kFileBlock);
    if (file.Fill(take) < take) return false;
    state->next_in = const_cast<std::uint8_t*>(file.Data());
    state->avail_in = std::uint32_t(take);
    in.crc = Crc32(in.crc, file.Data(), take);
    file.Consume(take);
    in.left -= std::uint32_t(take);
    fed += std::int64_t(take);
    return true;
  };

  // Rows are inflated ahead of the check as far as the ring allows, and
  // handed on once the check has passed them.
  std::int64_t g = 0;          // rows inflated
  std::int64_t published = 0;  // rows handed to the consumer
  std::int64_t rowEnd = 0;     // output offset just past row g - 1
  std::vector<std::int64_t> ends(std::size_t(std::max<std::int64_t>(ring.slots, 1)));
  auto endOf = [&](std::int64_t row) -> std::int64_t& {
    return ends[std::size_t(row % ring.slots)];
  };
  // Hands on the inflated rows the check has passed; with `all`, waits for
  // it to pass every one. False when it stops short or the consumer has gone.
  // The last row waits for the end of the stream: libpng reads that within
  // the last row, and fails there if it is wrong.
  auto publish = [&](bool all) {
    const std::int64_t before = published;
    bool ok = true;
    while (published < std::min(g, plan.rows - 1)) {
      const std::int64_t end = endOf(published);
      if ((check.checked.load(std::memory_order_acquire) & ~StreamCheck::kDone) > end) {
        ++published;
      } else if (!all) {
        break;
      } else if (!WaitForCheck(check, ring, end)) {
        ok = false;
        break;
      }
    }
    if (published != before) Publish(ring, published, before);
    return ok;
  };
  std::size_t filled = 0;
  std::size_t rowSize = plan.rows > 0 ? plan.RowSize(0) : 0;
  // Before anything goes into row g: room for it in the ring.
  auto room = [&]() -> bool {
    if (filled > 0 || !wait) return true;
    if (g - ring.released.load(std::memory_order_acquire) >= ring.slots && !publish(true)) {
      *stopped = ring.stop.load(std::memory_order_acquire);
      return false;
    }
    if (!WaitForSlot(ring, g)) {
      *stopped = true;
      return false;
    }
    return true;
  };
  auto rowDone = [&] {
    adler = isal_adler32(adler, ring.Slot(g), rowSize);
    rowEnd += std::int64_t(rowSize);
    endOf(g) = rowEnd;
    ++g;
    filled = 0;
    if (g < plan.rows) rowSize = plan.RowSize(g);
    publish(false);
  };

  // Stretches inflated ahead join where the walk confirmed them, when the
  // ring still holds the 32 KiB of output before any point.
  std::int64_t imageBytes = 0;
  std::size_t smallest = SIZE_MAX;
  for (std::size_t p = 0; p < plan.passBytes.size(); ++p) {
    if (plan.passRows[p] <= 0) continue;
    imageBytes += std::int64_t(plan.passBytes[p]) * plan.passRows[p];
    smallest = std::min(smallest, plan.passBytes[p]);
  }
  const bool joins = ring.slots > 2 && (std::uint64_t(ring.slots) - 2) * smallest >= kWindow;
  if (!joins) check.relay.Close();
  // Values of stretches inflated ahead to bytes: literals, then the window.
  std::vector<std::uint8_t> table;
  std::uint8_t* window = nullptr;
  if (joins) {
    table.resize(std::size_t(1) << 16);
    for (std::size_t v = 0; v < 256; ++v) table[v] = std::uint8_t(v);
    window = table.data() + Inflated::kWindowMark;
  }
  // The 32 KiB of output before the current point, from the ring.
  auto gather = [&]() -> bool {
    std::size_t need = kWindow, take = std::min(filled, need);
    std::memcpy(window + need - take, ring.Slot(g) + filled - take, take);
    need -= take;
    for (std::int64_t r = g - 1; need > 0; --r) {
      if (r < 0 || g - r >= ring.slots - 1) return false;
      const std::size_t size = plan.RowSize(r);
      take = std::min(size, need);
      std::memcpy(window + need - take, ring.Slot(r) + size - take, take);
      need -= take;
    }
    return true;
  };
  // Takes the data up to stream byte `byte` from the chunks as ISA-L would
  // have, checking each chunk's CRC when passing its end, so that no row is
  // published that libpng would fail before. The last piece stays in hand.
  auto advance = [&](std::int64_t byte) -> bool {
    while (fed < byte) {
      state->avail_in = 0;
      if (!refill()) return false;
    }
    return true;
  };
  // ISA-L again from stream bit `bit`, after the window.
  auto resume = [&](std::int64_t bit) -> bool {
    const std::int64_t byte = bit >> 3;
    if (!advance(byte) || !gather()) return false;
    const std::int64_t at = fed - std::int64_t(state->avail_in);
    if (byte < at) return false;
    std::uint8_t* next = state->next_in + (byte - at);
    const auto avail = std::uint32_t(fed - byte);
    restart();
    state->next_in = next;
    state->avail_in = avail;
    if (isal_inflate_set_dict(state.get(), window, kWindow) != COMP_OK) return false;
    if (const int shift = int(bit & 7)) {
      if (state->avail_in == 0 && !refill()) return false;
      state->read_in = std::uint64_t(*state->next_in >> shift);
      state->read_in_length = 8 - shift;
      ++state->next_in;
      --state->avail_in;
    }
    return true;
  };
  // Output of a stretch inflated ahead, its window bytes filled in.
  auto join = [&](const Inflated& s) -> bool {
    if (!advance((s.endBit + 7) >> 3)) return false;
    check.relay.joined.fetch_add(s.made, std::memory_order_relaxed);
    const std::uint16_t* values = s.values.get() + kWindow;
    for (std::int64_t off = 0; off < s.made;) {
      if (!room()) return false;
      const auto take =
          std::size_t(std::min<std::int64_t>(std::int64_t(rowSize - filled), s.made - off));
      Resolve(ring.Slot(g) + filled, values + off, take, table.data());
      filled += take;
      off += std::int64_t(take);
      if (filled == rowSize) rowDone();
    }
    return true;
  };

  std::shared_ptr<Inflated> ahead;  // the next confirmed stretch
  std::int64_t aheadAt = 0;         // its output offset
  std::int64_t resumeAt = -1;       // when >= 0, ISA-L must start again at this stream bit
  while (g < plan.rows) {
    const std::int64_t pos = rowEnd + std::int64_t(filled);
    if (joins && !ahead) ahead = check.relay.Take(pos, &aheadAt);
    if (ahead && aheadAt == pos) {
      const std::shared_ptr<Inflated> s = std::move(ahead);
      if (pos + s->made <= imageBytes && gather()) {
        if (!join(*s)) return published;
        resumeAt = s->endBit;
        continue;
      }
    }
    if (resumeAt >= 0) {
      if (!resume(resumeAt)) return published;
      resumeAt = -1;
    }
    if (!room()) return published;
    if (state->avail_in == 0 && !inputEnded && !refill()) inputEnded = true;
    std::size_t want = rowSize - filled;
    if (ahead) want = std::size_t(std::min<std::int64_t>(std::int64_t(want), aheadAt - pos));
    state->next_out = ring.Slot(g) + filled;
    state->avail_out = std::uint32_t(want);
    const std::uint32_t inBefore = state->avail_in;
    const int ret = isal_inflate(state.get());
    const std::size_t made = want - state->avail_out;
    filled += made;
    if (ret < 0) return published;
    if (filled == rowSize) {
      rowDone();
      continue;
    }
    if (state->block_state == ISAL_BLOCK_FINISH) return published;  // ended before the image
    // No more data, or no progress on what there is.
    if (made == 0 && state->avail_in == inBefore && (inputEnded || inBefore > 0)) return published;
  }
  if (!publish(true)) {
    *stopped = ring.stop.load(std::memory_order_acquire);
    return published;
  }
  if (resumeAt >= 0 && !resume(resumeAt)) return published;

  // The image is complete. What follows must be only the end of the stream
  // and its Adler-32, within the image data; then the rest of the chunk and
  // its CRC, as libpng reads them.
  std::uint8_t scratch[4096];
  while (state->block_state != ISAL_BLOCK_FINISH) {
    if (state->avail_in == 0 && !inputEnded && !refill()) inputEnded = true;
    state->next_out = scratch;
    state->avail_out = sizeof scratch;
    const std::uint32_t inBefore = state->avail_in;
    const int ret = isal_inflate(state.get());
    if (ret < 0 || state->avail_out != sizeof scratch) return published;
    if (state->block_state != ISAL_BLOCK_FINISH && state->avail_in == inBefore &&
        (inputEnded || inBefore > 0))
      return published;
  }
  // The Adler-32 begins at the byte after the final block.
  // Bits ISA-L took in past it come first, from the next whole byte on.
  std::uint64_t held = state->read_in;
  int heldBits = state->read_in_length;
  held >>= heldBits % 8;
  heldBits -= heldBits % 8;
  std::uint8_t trailer[4];
  for (std::uint8_t& b : trailer) {
    if (heldBits >= 8) {
      b = std::uint8_t(held);
      held >>= 8;
      heldBits -= 8;
      continue;
    }
    if (state->avail_in == 0 && (inputEnded || !refill())) return published;
    b = *state->next_in++;
    --state->avail_in;
  }
  if (Be32(trailer) != adler) return published;
  // zlib must take the whole stream, not only the image.
  if (!WaitForCheck(check, ring, StreamCheck::kClean - 1)) {
    *stopped = ring.stop.load(std::memory_order_acquire);
    return published;
  }
  if (!in.EndChunk()) return published;
  Publish(ring, plan.rows, published);
  return -1;
}

// libpng's own reading, step for step: pieces of at most 8 KiB of the current
// chunk, one zlib call sequence per row, and after the last row the check for
// the end of the stream. Rows before `from` were delivered already and are
// decoded only to reach the rest.
std::int64_t InflateExact(IdatCursor& in, const RowPlan& plan, RowRing& ring, bool wait,
                          std::int64_t from, bool* stopped) {
  constexpr std::uint32_t kPiece = 8192;
  FileBytes& file = in.file;
  z_stream zs{};
  if (inflateInit2(&zs, 0) != Z_OK) return from;
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::vector<std::uint8_t> piece(kPiece), scratch;
  bool started = false, ended = false;

  auto read = [&]() -> bool {
    if (!in.NextChunk()) return false;
    const std::uint32_t n = std::min(kPiece, in.left);
    if (!file.Read(piece.data(), n)) return false;
    in.crc = Crc32(in.crc, piece.data(), n);
    in.left -= n;
    zs.next_in = piece.data();
    zs.avail_in = n;
    return true;
  };
  auto failAt = [&](std::int64_t g) { return std::max(g, from); };

  for (std::int64_t g = 0; g < plan.rows; ++g) {
    const std::size_t rowSize = plan.RowSize(g);
    std::uint8_t* out;
    if (g < from) {
      scratch.resize(rowSize);
      out = scratch.data();
    } else {
      if (wait && !WaitForSlot(ring, g)) {
        *stopped = true;
        return g;
      }
      out = ring.Slot(g);
    }
    zs.next_out = out;
    std::size_t outLeft = rowSize;
    do {
      if (zs.avail_in == 0 && !read()) return failAt(g);
      if (!started && zs.avail_in > 0) {
        if ((zs.next_in[0] >> 4) > 7) return failAt(g);
        started = true;
      }
      zs.avail_out = uInt(outLeft);
      const int ret = inflate(&zs, Z_NO_FLUSH);
      outLeft = zs.avail_out;
      zs.avail_out = 0;
      if (ret == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (ret != Z_OK) return failAt(g);
    } while (outLeft > 0);
    if (outLeft > 0) return failAt(g);
    if (g >= from) Publish(ring, g + 1);
  }

  // After the last row libpng reads on until the stream ends, but only a
  // missing or damaged chunk stops it; a zlib error here is a warning.
  if (!ended) {
    std::uint8_t tmp[1024];
    std::size_t made = 0;
    do {
      if (zs.avail_in == 0 && !read()) return failAt(plan.rows);
      zs.next_out = tmp;
      zs.avail_out = sizeof tmp;
      const int ret = inflate(&zs, Z_NO_FLUSH);
      made += sizeof tmp - zs.avail_out;
      if (ret != Z_OK) break;
    } while (made > 0);
  }
  if (!in.EndChunk()) return failAt(plan.rows);
  return -1;
}

}  // namespace

void InflateRows(FileBytes& file, const IdatStart& start, const RowPlan& plan, RowRing& ring,
                 StreamCheck& check, bool waitForSpace, bool fast) {
  IdatCursor in{file};
  bool stopped = false;
  std::int64_t result = RowRing::kStopped;
  try {
    AllocationPoint(ReaderThread::kInflater);
    if (!in.Restart(start)) {
      result = 0;
    } else if (!fast) {
      result = InflateExact(in, plan, ring, waitForSpace, 0, &stopped);
    } else {
      const std::int64_t rows = InflateFast(in, plan, ring, check, waitForSpace, &stopped);
      if (rows < 0) {
        result = RowRing::kReadable;
      } else if (!stopped) {
        result =
            in.Restart(start) ? InflateExact(in, plan, ring, waitForSpace, rows, &stopped) : rows;
      }
    }
    if (stopped) result = RowRing::kStopped;
  } catch (const std::bad_alloc&) {
    result = RowRing::kOutOfMemory;
  }
  ring.result.store(result, std::memory_order_relaxed);
  ring.produced.fetch_or(kFinished, std::memory_order_release);
  ring.produced.notify_all();
}

namespace {
std::atomic<unsigned> failNext{0};
}  // namespace

void FailNextAllocation(ReaderThread thread) {
  failNext.fetch_or(unsigned(thread), std::memory_order_relaxed);
}

void AllocationPoint(ReaderThread thread) {
  const auto bit = unsigned(thread);
  if ((failNext.load(std::memory_order_relaxed) & bit) != 0 &&
      (failNext.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0)
    throw std::bad_alloc();
}

}  // namespace zel::png
