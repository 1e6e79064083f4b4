// What zelimg reads of a Targa file without the codec: the facts of its
// header. Targa has no signature.
#pragma once

#include "formats/probe.h"

namespace zel::targa {

Facts HeaderFacts(const std::uint8_t* data, std::size_t size);

}  // namespace zel::targa
