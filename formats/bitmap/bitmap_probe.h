// What zelimg reads of a Windows bitmap without the codec: its signature
// ("BM" and a header that holds together) and the facts of its header.
#pragma once

#include "formats/probe.h"

namespace zel::bitmap {

bool SignatureMatches(const std::uint8_t* data, std::size_t size);
Facts HeaderFacts(const std::uint8_t* data, std::size_t size);

}  // namespace zel::bitmap
