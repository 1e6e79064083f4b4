// ISA-L's raw inflate as the fast inflater drives it: restarted at a block
// start with the 32 KiB before it as its window, primed with the bits of a
// start inside a byte, and read past its final block for the trailer.
#pragma once

#include <cstdint>
#include <memory>

struct inflate_state;

namespace zel::png {

class IsalStream {
 public:
  // Throws std::bad_alloc.
  IsalStream();
  ~IsalStream();
  IsalStream(const IsalStream&) = delete;
  IsalStream& operator=(const IsalStream&) = delete;

  // A fresh raw deflate stream.
  void Restart();
  // Restart, with `window` (32 KiB) as the output before.
  bool Restart(const std::uint8_t* window, std::uint32_t bytes);
  // Takes the top `8 - shift` bits of the next input byte first: a start
  // `shift` bits into it. False when no input is there.
  bool SkipBits(int shift);

  void Input(const std::uint8_t* next, std::uint32_t avail);
  const std::uint8_t* NextIn() const;
  std::uint32_t AvailIn() const;
  // Inflates into `out`, at most `avail` bytes: what was made, or -1 when
  // the data is wrong.
  std::int64_t Inflate(std::uint8_t* out, std::uint32_t avail);
  // The final block has ended.
  bool Finished() const;
  // After the final block: the next whole byte, from the bits taken in
  // past it, then from the input; false when neither has one.
  bool NextByte(std::uint8_t* b);

 private:
  std::unique_ptr<inflate_state> state_;
};

}  // namespace zel::png
