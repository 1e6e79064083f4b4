// Writing side of the Targa rider and run-length channel.
#include "formats/targa/targa_rider.h"

namespace zel {

std::int32_t TLTargaRider::Write(const void*, std::int32_t) { throw errNotImplemented; }

std::int32_t TLTargaRLEChannel::Write(const void*, std::int32_t) { throw errNotImplemented; }

}  // namespace zel
