// What zelimg reads of a PNG file without the codec: its signature and the
// facts of its IHDR chunk.
#pragma once

#include "formats/probe.h"

namespace zel::png {

bool SignatureMatches(const std::uint8_t* data, std::size_t size);
Facts HeaderFacts(const std::uint8_t* data, std::size_t size);
// A chunk that runs past the end of the file, or no IEND chunk.
bool EndsEarly(int fd);

}  // namespace zel::png
