// Failure hooks for the tests: a failing allocation, a failing registry
// write, a failing stream. Exported by libzelplatform only when it is built
// with ZELIMGIO_TEST_HOOKS (the default while the tests are built); never in
// the installed headers.
#pragma once

#include <zelimgio/com.h>

// The next `count` task allocations fail.
ZEL_API void ZelTaskMemFailNext(int count);

// After `count` more successful changes, every registry change fails with
// `error` until the hook is set again; a negative count switches it off.
ZEL_API void ZelRegFailWritesAfter(int count, LONG error);

// A stream over `inner` whose Read and Write calls (counted together, from 1)
// behave normally until call number `failAt`; from then on every Read or Write
// fails. With `failure` S_FALSE it comes back short: half the bytes asked (rounded
// down) are moved and S_FALSE is returned. Any other `failure` is returned as it
// is, with nothing moved. Seek, Stat and the rest go to `inner` unchanged.
ZEL_API HRESULT ZelCreateFaultyStream(IStream* inner, ULONG failAt, HRESULT failure, IStream** out);
