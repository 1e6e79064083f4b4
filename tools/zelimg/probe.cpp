/*
 * SignatureOf's result can go straight to ReadFacts, which answers null, or a format without a
 * facts probe, with default facts.
 */
#include "tools/zelimg/probe.h"

#include "formats/formats.h"

namespace zelimg {

const FormatDescriptor* SignatureOf(const std::uint8_t* data, std::size_t size) {
  return zel::SignatureOf(data, size);
}

Facts ReadFacts(const FormatDescriptor* format, const std::uint8_t* data, std::size_t size) {
  if (!format || !format->probe.facts) return {};
  return format->probe.facts(data, size);
}

}  // namespace zelimg
