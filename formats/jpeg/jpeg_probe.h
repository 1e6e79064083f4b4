// What zelimg reads of a JPEG file without the codec: its signature and the
// facts of the markers before its first scan (frame, tables, EXIF
// orientation, Adobe colour transform).
#pragma once

#include "formats/probe.h"

namespace zel::jpeg {

bool SignatureMatches(const std::uint8_t* data, std::size_t size);
Facts HeaderFacts(const std::uint8_t* data, std::size_t size);

// The estimated IJG quality of a luminance and (optional, null) chrominance
// table of 64 values in zigzag order; sets `exact` when they match it exactly.
int EstimateQuality(const std::uint16_t* luma, const std::uint16_t* chroma, bool* exact);

// How much of a file's start HeaderFacts needs at most: the markers before
// the first scan fit in practice (APPn segments are at most 64 KiB each).
inline constexpr std::size_t kFactsPrefix = std::size_t(1) << 20;

}  // namespace zel::jpeg
