/*
 * Wraps one ISA-L state for raw deflate data; the input stays in the caller's buffer, which must
 * remain valid until it is used up. To start inside a stream, the input is set first, then the
 * window, then the bits already used are skipped.
 */
#include "formats/png/read/isal_stream.h"

#include <isa-l/igzip_lib.h>

namespace zel::png {

IsalStream::IsalStream() : state_(std::make_unique<inflate_state>()) { Restart(); }
IsalStream::~IsalStream() = default;

void IsalStream::Restart() {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_DEFLATE;
}

bool IsalStream::Restart(const std::uint8_t* window, std::uint32_t bytes) {
  // The reset drops the input in hand, so it is saved here and handed back.
  const std::uint8_t* next = state_->next_in;
  const std::uint32_t avail = state_->avail_in;
  Restart();
  Input(next, avail);
  return isal_inflate_set_dict(state_.get(), const_cast<std::uint8_t*>(window), bytes) == COMP_OK;
}

bool IsalStream::SkipBits(int shift) {
  if (shift == 0) return true;
  if (state_->avail_in == 0) return false;
  // Deflate fills a byte from its lowest bit, so the used bits are shifted out: with `shift` 3,
  // 0xE8 leaves 0x1D and 5 bits.
  state_->read_in = std::uint64_t(*state_->next_in >> shift);
  state_->read_in_length = 8 - shift;
  ++state_->next_in;
  --state_->avail_in;
  return true;
}

void IsalStream::Input(const std::uint8_t* next, std::uint32_t avail) {
  state_->next_in = const_cast<std::uint8_t*>(next);
  state_->avail_in = avail;
}

const std::uint8_t* IsalStream::NextIn() const { return state_->next_in; }
std::uint32_t IsalStream::AvailIn() const { return state_->avail_in; }

std::int64_t IsalStream::Inflate(std::uint8_t* out, std::uint32_t avail) {
  state_->next_out = out;
  state_->avail_out = avail;
  const int ret = isal_inflate(state_.get());
  if (ret < 0) return -1;
  return std::int64_t(avail - state_->avail_out);
}

bool IsalStream::Finished() const { return state_->block_state == ISAL_BLOCK_FINISH; }

bool IsalStream::NextByte(std::uint8_t* b) {
  // Bits taken in past the final block come first, from the next whole
  // byte on.
  const int partial = state_->read_in_length % 8;
  // What follows the final block is byte aligned: of 19 bits held, 3 are padding, and two whole
  // bytes remain for this call and the next.
  if (partial) {
    state_->read_in >>= partial;
    state_->read_in_length -= partial;
  }
  if (state_->read_in_length >= 8) {
    *b = std::uint8_t(state_->read_in);
    state_->read_in >>= 8;
    state_->read_in_length -= 8;
    return true;
  }
  if (state_->avail_in == 0) return false;
  *b = *state_->next_in++;
  --state_->avail_in;
  return true;
}

}  // namespace zel::png
