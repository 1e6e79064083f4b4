// Aids for testing hosts and components against failing storage. Provided by
// libzelplatform.so.
#pragma once

#include <zelimgio/com.h>

// A stream over `inner` whose Read and Write calls (counted together, from 1)
// behave normally until call number `failAt`; from then on every Read or Write
// fails. With `failure` S_FALSE it comes back short: half the bytes asked (rounded
// down) are moved and S_FALSE is returned. Any other `failure` is returned as it
// is, with nothing moved. Seek, Stat and the rest go to `inner` unchanged.
ZEL_API HRESULT ZelCreateFaultyStream(IStream* inner, ULONG failAt, HRESULT failure, IStream** out);
