// Finding where a dynamic deflate block begins in the middle of a stream,
// from its bits alone: the guess a helper thread starts its stretch from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::png {

// Bytes past the end of the data that FindDynamicBlock reads (as zeros).
inline constexpr std::size_t kFinderPadding = 24;

// The first bit below `limitBits` of `data` (`bytes` bytes, followed by
// kFinderPadding readable bytes) where a dynamic block header that zlib
// takes begins, or -1. A block's final bit is not asked for; the header
// must be whole within the data.
std::int64_t FindDynamicBlock(const std::uint8_t* data, std::size_t bytes, std::int64_t limitBits);

}  // namespace zel::png
