// Load: thousands of imports and exports of every format on 16 threads, with
// cancels and releases at random moments while the workers run. Every object
// must end in a state and result its contract allows, every finished import
// must hold the expected pixels and every finished export must read back as
// the quiet reference export does.
//
// ZEL_SOAK_SCALE multiplies the number of operations (default 1; the full
// form is ZEL_SOAK_SCALE=20). ZEL_SOAK_SEED picks the random sequence.
// Under a sanitizer the count and the largest picture shrink.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/formats.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The Clang test below sits in a nested #if, because a compiler without __has_feature could not
// parse the call even behind a false condition on the same line.
#define ZEL_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_SOAK_SANITIZED 1
#endif
#endif
#ifndef ZEL_SOAK_SANITIZED
#define ZEL_SOAK_SANITIZED 0
#endif

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Factory = HRESULT (*)(IUnknown*, REFIID, void**);
// ERROR_CANCELLED as an HRESULT: 0x4C7 is 1223.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7u);
// A worker's number is also its index into the slots and part of the name of its output file.
constexpr int kThreads = 16;
constexpr std::size_t kGuard = 64;  // bytes past each import buffer that must stay canary

struct Format {
  const char* name;
  const char* ext;
  Factory importer, exporter;
  bool lossless;
};
// Every format but JPEG gives back the pixels it was given.
constexpr std::array<Format, std::size(kFormatClasses)> MakeFormats() {
  // Filled at compile time from kFormatClasses, so a format added there joins the soak without a
  // change here. Such a format counts as lossless unless its exporter is the JPEG one.
  std::array<Format, std::size(kFormatClasses)> list{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const FormatClasses& c = *kFormatClasses[i];
    list[i] = {c.format->name, c.format->extensions[0], c.createImport, c.createExport,
               *c.format->exporter.clsid != CLSID_JpegExport};
  }
  return list;
}
constexpr auto kFormats = MakeFormats();
struct Size {
  std::int32_t w, h;
};
const Size kSizes[] = {{1, 1}, {37, 23}, {320, 200}, {1024, 768}};
// Cuts off the end of kSizes, so the largest size has to stay last.
constexpr int kSizeCount = ZEL_SOAK_SANITIZED ? 3 : 4;  // the largest only plain

// An opaque picture with gradients and some noise, so every format and
// every encoder path has something to do.
Bytes MakePicture(Size s, unsigned seed) {
  // Four bytes for each pixel; the cast comes first so that the product is formed in std::size_t.
  Bytes p(std::size_t(s.w) * s.h * 4);
  std::minstd_rand rng(seed);
  for (std::int32_t y = 0; y < s.h; ++y)
    for (std::int32_t x = 0; x < s.w; ++x) {
      std::uint8_t* px = &p[(std::size_t(y) * s.w + x) * 4];
      // Runs from 0 at the left edge to 255 at the right: in a row of 37 pixels, x = 36 gives 36 *
      // 255 / 36 = 255. A width of one would divide by zero and uses 1 instead.
      px[0] = std::uint8_t(x * 255 / (s.w > 1 ? s.w - 1 : 1));
      px[1] = std::uint8_t(y * 255 / (s.h > 1 ? s.h - 1 : 1));
      // The cast wraps the ramp around at 256, and the generator adds 0 to 7 on top.
      px[2] = std::uint8_t((x + y) * 3 + rng() % 8);
      px[3] = 255;
    }
  return p;
}

// One format at one size. Cases are completed before the workers start and then shared by all of
// them, so they must not change while the soak runs. `pixels` equals `input` for a lossless format
// but not for JPEG.
struct Case {
  const Format* format;
  Size size;
  Bytes input;      // what exports write
  std::string ref;  // a quiet export of `input`
  Bytes pixels;     // what importing `ref` gives
};

HRESULT Create(Factory f, const IID& iid, void** out) { return f(nullptr, iid, out); }

// Exports `input` to `path` and waits; the final result.
HRESULT ExportQuietly(const Format& f, const std::string& path, const Bytes& input, Size s) {
  ComPtr<IZelImageExport> e;
  HRESULT hr = Create(f.exporter, IidOf<IZelImageExport>(), e.put_void());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = e->InitExport(path.c_str()))) return hr;
  // The interface takes a non-const pointer, hence the cast.
  if (FAILED(hr = e->StartWriting(const_cast<BYTE*>(input.data()), s.w, s.h))) return hr;
  e->WaitWriting(INFINITE, nullptr);
  std::int32_t state = -1;
  hr = e->GetExportState(&state, nullptr, nullptr);
  // A success code with a state other than done becomes E_FAIL, so S_OK from here means that the
  // file is finished.
  return state == stateDone ? hr : (FAILED(hr) ? hr : E_FAIL);
}

std::uint64_t Scaled(std::uint64_t base) {
  double scale = 1;
  // Text that is not a number reads as 0 and falls back to 1 below. A fraction works too: 0.5
  // turns 60000 operations into 30000.
  if (const char* s = std::getenv("ZEL_SOAK_SCALE")) scale = std::atof(s);
  if (scale <= 0) scale = 1;
  return std::uint64_t(double(base) * scale);
}

// Running objects are shown to an observer thread, which reads their state,
// waits on them without time and cancels some of them from its own thread.
struct Slot {
  // Guards both fields below. The slot owns a reference of its own, so the observer's object
  // cannot vanish while the lock is held.
  std::mutex lock;
  ComPtr<IUnknown> object;
  bool cancelled = false;  // by the observer, with S_OK
};

class Soak {
 public:
  std::vector<Case> cases;
  Slot slots[kThreads];
  std::atomic<std::uint64_t> observed{0}, observerCancels{0};
  std::atomic<std::uint64_t> imports{0}, exports{0}, cancelsAsked{0}, cancelledSeen{0},
      releasesWhileRunning{0}, checkedOutputs{0}, checkedImports{0}, timedWaits{0};

  // Called from every worker. It keeps the first 20 texts so that a broad failure does not flood
  // the report, but counts them all.
  void Fail(const std::string& what) {
    std::lock_guard g(lock_);
    if (failures_.size() < 20) failures_.push_back(what);
    ++failureCount_;
  }
  std::vector<std::string> Failures() {
    std::lock_guard g(lock_);
    return failures_;
  }
  std::uint64_t FailureCount() {
    std::lock_guard g(lock_);
    return failureCount_;
  }

  // What happens to a started object: waited for, waited for in short
  // steps, cancelled at once or after a while, or released while it runs.
  enum class Action { kWait, kPoll, kCancelNow, kCancelLater, kCancelBeforeStart, kRelease };

  // Out of eight draws, waiting, a later cancel and polling get two, two and one; an immediate
  // cancel, a cancel before the start and a release get one each.
  static Action Pick(std::minstd_rand& rng) {
    switch (rng() % 8) {
      case 0:
      case 1: return Action::kWait;
      case 2: return Action::kPoll;
      case 3: return Action::kCancelNow;
      case 4:
      case 5: return Action::kCancelLater;
      case 6: return Action::kCancelBeforeStart;
      default: return Action::kRelease;
    }
  }
  static void Pause(std::minstd_rand& rng) {
    // Draws 0 to 3999 microseconds. Values below 500, one in eight, only yield, so that some
    // cancels and releases come right after the start.
    unsigned us = rng() % 4000;
    if (us < 500)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(us));
  }

  // Called after the start has succeeded, so the observer meets only started objects. The flag is
  // cleared here because the slot is used again for each operation.
  void Publish(int thread, IUnknown* object) {
    std::lock_guard g(slots[thread].lock);
    slots[thread].object = ComPtr<IUnknown>(object);
    slots[thread].cancelled = false;
  }
  // Takes the object back; true when the observer cancelled it.
  bool Retire(int thread) {
    // Waits until the observer is done with this slot. Once the object is taken out under the
    // lock, no further cancel can come from there, and the flag is final.
    std::lock_guard g(slots[thread].lock);
    slots[thread].object = nullptr;
    return slots[thread].cancelled;
  }
  void Observe(std::minstd_rand& rng) {
    Slot& slot = slots[rng() % kThreads];
    // Held for the whole look, so Retire cannot take the object away between the query and the
    // cancel. The price is that a worker may wait here while a cancel completes.
    std::lock_guard g(slot.lock);
    if (!slot.object) return;
    ++observed;
    bool cancel = rng() % 6 == 0;
    std::int32_t state = 0;
    ULONG res = 0;
    // Slots hold both kinds of object as IUnknown; the interface that answers tells which one it
    // is.
    if (auto in = slot.object.try_query<IZelImageImport>()) {
      in->GetImportState(&state, nullptr, nullptr);
      in->WaitReading(0, &res);
      // S_OK means that the object accepted the cancel. The worker must learn of it, or CheckEnd
      // would report a cancelled end that nobody asked for.
      if (cancel && in->CancelReading() == S_OK) slot.cancelled = true;
    } else if (auto out = slot.object.try_query<IZelImageExport>()) {
      out->GetExportState(&state, nullptr, nullptr);
      out->WaitWriting(0, &res);
      if (cancel && out->CancelWriting() == S_OK) slot.cancelled = true;
    }
    if (cancel && slot.cancelled) ++observerCancels;
  }

  // Takes one importer through its whole life: create, open, perhaps cancel, start, publish, act,
  // retire, then judge. The reference file is only read, so several threads may import the same
  // case at once.
  void RunImport(const Case& c, int thread, std::minstd_rand& rng) {
    ++imports;
    std::string tag = std::string("import ") + c.format->name + " " + std::to_string(c.size.w) +
                      "x" + std::to_string(c.size.h);
    ComPtr<IZelImageImport> p;
    if (Create(c.format->importer, IidOf<IZelImageImport>(), p.put_void()) != S_OK)
      return Fail(tag + ": create");
    if (p->InitImport(c.ref.c_str()) != S_OK) return Fail(tag + ": InitImport");
    std::int32_t w = 0, h = 0;
    if (p->GetImageDimensions(&w, &h) != S_OK || w != c.size.w || h != c.size.h)
      return Fail(tag + ": dimensions");
    // Every byte starts as canary, so an untouched byte can be told from one that was written. A
    // picture of 1 x 1 gets 4 + 64 = 68 bytes, and the last 64 must never change.
    Bytes buffer(c.pixels.size() + kGuard, zeltest::kCanary);
    Action action = Pick(rng);
    // Differs from S_OK and E_FAIL, the results accepted from a cancel, so CheckEnd can tell that
    // none was made.
    HRESULT cancel = S_FALSE;  // not asked
    if (action == Action::kCancelBeforeStart) {
      ++cancelsAsked;
      cancel = p->CancelReading();
      if (cancel != S_OK) return Fail(tag + ": cancel before start");
    }
    // The start must succeed even after an early cancel; such an import then has to end as
    // cancelled with nothing filled.
    if (p->StartReading(buffer.data()) != S_OK) return Fail(tag + ": StartReading");
    Publish(thread, p.get());
    switch (action) {
      case Action::kRelease:
        Pause(rng);
        // The slot's reference has to go first. Otherwise the assignment below would not drop the
        // last one, and the worker could still be writing while the buffer is checked.
        Retire(thread);
        ++releasesWhileRunning;
        p = nullptr;  // waits for the worker
        // How far the read got is unknown after a release, so only the guard bytes can be judged.
        if (std::memcmp(buffer.data() + c.pixels.size(), Bytes(kGuard, zeltest::kCanary).data(),
                        kGuard) != 0)
          Fail(tag + ": written past the buffer");
        return;
      case Action::kCancelLater: Pause(rng); [[fallthrough]];
      case Action::kCancelNow:
        ++cancelsAsked;
        cancel = p->CancelReading();  // returns once the worker has stopped
        // E_FAIL is allowed because the worker may have ended before the cancel came. CheckEnd
        // then counts no cancel from this thread.
        if (cancel != S_OK && cancel != E_FAIL) return Fail(tag + ": cancel result");
        break;
      case Action::kPoll:
        if (!PollUntilEnded([&](ULONG t, ULONG* r) { return p->WaitReading(t, r); }))
          return Fail(tag + ": wait never ended");
        break;
      default: p->WaitReading(INFINITE, nullptr);
    }
    // Comes before the state is read, so the observer can no longer act on the object and its
    // cancel is known to the check.
    bool observerCancelled = Retire(thread);
    std::int32_t state = -1, filled = -1;
    double percent = -1;
    HRESULT hr = p->GetImportState(&state, &filled, &percent);
    // A cancel by the observer counts as one that was asked for, whatever this thread's own
    // attempt returned.
    CheckEnd(tag, action, observerCancelled ? S_OK : cancel, state, hr);
    if (std::memcmp(buffer.data() + c.pixels.size(), Bytes(kGuard, zeltest::kCanary).data(),
                    kGuard) != 0)
      Fail(tag + ": written past the buffer");
    if (state == stateDone) {
      ++checkedImports;
      // Progress is counted in pixels: a finished picture of 37 x 23 must report 851.
      if (filled != w * h || percent != 100.0) Fail(tag + ": progress at the end");
      if (std::memcmp(buffer.data(), c.pixels.data(), c.pixels.size()) != 0)
        Fail(tag + ": pixels differ");
    } else if (state == stateCancelled) {
      ++cancelledSeen;
      // Rows already read are right; the rest is untouched.
      for (std::size_t i = 0; i < c.pixels.size(); ++i)
        if (buffer[i] != c.pixels[i] && buffer[i] != zeltest::kCanary)
          return Fail(tag + ": a cancelled read left wrong bytes");
      if (action == Action::kCancelBeforeStart && filled != 0)
        Fail(tag + ": cancelled before the start yet filled");
    }
  }

  // Follows the steps of RunImport, but the proof is the file: a finished export is read back and
  // compared, while a released or cancelled one is not read at all.
  void RunExport(const Case& c, int thread, std::minstd_rand& rng) {
    ++exports;
    std::string tag = std::string("export ") + c.format->name + " " + std::to_string(c.size.w) +
                      "x" + std::to_string(c.size.h);
    // The thread number in the name keeps workers from writing to one another's files. A thread
    // runs one operation at a time and may reuse its own file.
    std::string path = zeltest::TempPath("soak-" + std::to_string(thread) + c.format->ext);
    ComPtr<IZelImageExport> p;
    if (Create(c.format->exporter, IidOf<IZelImageExport>(), p.put_void()) != S_OK)
      return Fail(tag + ": create");
    if (p->InitExport(path.c_str()) != S_OK) return Fail(tag + ": InitExport");
    Action action = Pick(rng);
    HRESULT cancel = S_FALSE;
    if (action == Action::kCancelBeforeStart) {
      ++cancelsAsked;
      cancel = p->CancelWriting();
      if (cancel != S_OK) return Fail(tag + ": cancel before start");
    }
    // All threads export from the same input, so the exporter must only read through this pointer.
    BYTE* pixels = const_cast<BYTE*>(c.input.data());
    if (p->StartWriting(pixels, c.size.w, c.size.h) != S_OK) return Fail(tag + ": StartWriting");
    Publish(thread, p.get());
    switch (action) {
      case Action::kRelease:
        Pause(rng);
        Retire(thread);
        ++releasesWhileRunning;
        p = nullptr;
        return;
      case Action::kCancelLater: Pause(rng); [[fallthrough]];
      case Action::kCancelNow:
        ++cancelsAsked;
        cancel = p->CancelWriting();
        if (cancel != S_OK && cancel != E_FAIL) return Fail(tag + ": cancel result");
        break;
      case Action::kPoll:
        if (!PollUntilEnded([&](ULONG t, ULONG* r) { return p->WaitWriting(t, r); }))
          return Fail(tag + ": wait never ended");
        break;
      default: p->WaitWriting(INFINITE, nullptr);
    }
    bool observerCancelled = Retire(thread);
    std::int32_t state = -1, filled = -1;
    double percent = -1;
    HRESULT hr = p->GetExportState(&state, &filled, &percent);
    CheckEnd(tag, action, observerCancelled ? S_OK : cancel, state, hr);
    if (state == stateCancelled) ++cancelledSeen;
    // A cancelled export has no complete file to compare, and any other ending was already
    // reported by CheckEnd.
    if (state != stateDone) return;
    p = nullptr;  // the file is closed by the time the worker ends; release anyway
    if (filled != c.size.w * c.size.h || percent != 100.0) Fail(tag + ": progress at the end");
    ComPtr<IZelImageImport> back;
    if (Create(c.format->importer, IidOf<IZelImageImport>(), back.put_void()) != S_OK)
      return Fail(tag + ": create reader");
    auto r = zeltest::Import(back.get(), path);
    ++checkedOutputs;
    // Compares with the reference's pixels and not with the input, because JPEG does not give the
    // input back. Exporting the same picture twice must therefore decode to equal pixels.
    if (r.hr != S_OK || r.overrun || r.pixels != c.pixels) Fail(tag + ": output reads back wrong");
  }

  // Bounded waiting in short steps: false when the worker has not ended
  // within a minute.
  template <class Wait>
  bool PollUntilEnded(Wait wait) {
    // Up to 60000 waits of one millisecond each make the minute.
    for (int i = 0; i < 60000; ++i) {
      // 99 is neither 0 nor WAIT_TIMEOUT, so a wait that returns S_OK without setting the result
      // counts as a failure.
      ULONG res = 99;
      if (wait(1, &res) != S_OK) return false;
      if (res == 0) return true;
      if (res != WAIT_TIMEOUT) return false;
      ++timedWaits;
    }
    return false;
  }

  // Accepts two endings: done with S_OK, or cancelled with kCancelled after an accepted cancel.
  // Done is fine even when a cancel was accepted, since the work may have been complete by then,
  // but not when the cancel came before the start.
  void CheckEnd(const std::string& tag, Action action, HRESULT cancel, std::int32_t state,
                HRESULT hr) {
    bool asked = cancel == S_OK;
    if (state == stateDone && hr == S_OK && action != Action::kCancelBeforeStart) return;
    if (state == stateCancelled && hr == kCancelled && asked) return;
    char text[160];
    std::snprintf(text, sizeof text, ": ended in state %d with 0x%08X (cancel 0x%08X, action %d)",
                  state, unsigned(hr), unsigned(cancel), int(action));
    Fail(tag + text);
  }

 private:
  std::mutex lock_;
  std::vector<std::string> failures_;
  std::uint64_t failureCount_ = 0;
};

TEST(SoakTest, SoakMixedFormatsOnSixteenThreadsWithCancelsAndReleases) {
  Soak soak;
  unsigned seed = 20261223;
  if (const char* s = std::getenv("ZEL_SOAK_SEED")) seed = unsigned(std::strtoul(s, nullptr, 10));
  for (const Format& f : kFormats)
    for (int k = 0; k < kSizeCount; ++k) {
      // The seed depends on the size only, so all formats get the same picture at a given size.
      Case c{&f, kSizes[k], MakePicture(kSizes[k], seed + k), {}, {}};
      c.ref = zeltest::TempPath(std::string("soak-ref-") + std::to_string(k) + f.ext);
      ASSERT_EQ(ExportQuietly(f, c.ref, c.input, c.size), S_OK) << f.name;
      ComPtr<IZelImageImport> p;
      ASSERT_EQ(Create(f.importer, IidOf<IZelImageImport>(), p.put_void()), S_OK);
      auto r = zeltest::Import(p.get(), c.ref);
      ASSERT_EQ(r.hr, S_OK) << f.name;
      c.pixels = r.pixels;
      if (f.lossless) {
        EXPECT_EQ(c.pixels, c.input) << f.name << " " << k;
      } else {
        // JPEG is held to a mean difference below 8 for each byte, opaque alpha included. At 1 x 1
        // that is a sum below 32 over four bytes.
        std::uint64_t diff = 0;
        for (std::size_t i = 0; i < c.input.size(); ++i)
          diff += std::uint64_t(std::abs(int(c.input[i]) - int(c.pixels[i])));
        EXPECT_LT(double(diff) / double(c.input.size()), 8.0) << f.name << " " << k;
      }
      soak.cases.push_back(std::move(c));
    }

  const std::uint64_t operations = Scaled(ZEL_SOAK_SANITIZED ? 8000 : 60000);
  // Hands out the operations: each worker takes the next number and stops at the first one that is
  // not below the limit.
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> finished{false};
  // Every wait above has an end; this one ends the process if the soak as a
  // whole stalls, so a deadlock shows as a failure and not as a hang.
  std::thread watchdog([&] {
    // Two minutes and one second more for every 200 operations: 60000 give 120 + 300 = 420
    // seconds.
    auto limit = std::chrono::steady_clock::now() +
                 std::chrono::seconds(120 + std::int64_t(operations / 200));
    while (!finished.load()) {
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "soak: no end after %llu of %llu operations; deadlock?\n",
                     (unsigned long long)next.load(), (unsigned long long)operations);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread observer([&] {
    // Generators are not safe to share, so the observer and each worker have their own, with seeds
    // derived from the one that is printed. The sequences can be repeated that way, though not the
    // timing between threads.
    std::minstd_rand rng(seed + 99);
    while (!finished.load()) {
      soak.Observe(rng);
      // Pauses after about one look in four, for less than 200 microseconds, so the observer does
      // not hold the slot locks all the time.
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::minstd_rand rng(seed * 31 + unsigned(t) + 1);
      while (next.fetch_add(1) < operations) {
        const Case& c = soak.cases[rng() % soak.cases.size()];
        if (rng() % 2)
          soak.RunImport(c, t, rng);
        else
          soak.RunExport(c, t, rng);
      }
    });
  for (auto& t : threads) t.join();
  // Set only after the workers are joined, so the observer and the watchdog stay active until the
  // last operation ends. Both are joined before the counters are read.
  finished = true;
  observer.join();
  watchdog.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf(
      "soak: %d threads, %llu operations (%llu imports, %llu exports) in %.1f s, seed %u; "
      "%llu cancels asked (and %llu by an observer thread, which looked at running objects "
      "%llu times), %llu ended cancelled, %llu releases while running, %llu timed waits; "
      "%llu imports and %llu exports checked against the expected pixels\n",
      kThreads, (unsigned long long)operations, (unsigned long long)soak.imports.load(),
      (unsigned long long)soak.exports.load(), seconds, seed,
      (unsigned long long)soak.cancelsAsked.load(), (unsigned long long)soak.observerCancels.load(),
      (unsigned long long)soak.observed.load(), (unsigned long long)soak.cancelledSeen.load(),
      (unsigned long long)soak.releasesWhileRunning.load(),
      (unsigned long long)soak.timedWaits.load(), (unsigned long long)soak.checkedImports.load(),
      (unsigned long long)soak.checkedOutputs.load());
  for (const auto& f : soak.Failures()) ADD_FAILURE() << f;
  EXPECT_EQ(soak.FailureCount(), 0u);
  // Each run raises one of the two counters as its first step, so the sum shows that every number
  // handed out was used once, failed runs included.
  EXPECT_EQ(soak.imports + soak.exports, operations);
  // The random moments must really hit running workers, not only ended ones.
  EXPECT_GT(soak.cancelledSeen.load(), 0u);
  EXPECT_GT(soak.observerCancels.load(), 0u);
  EXPECT_GT(soak.checkedOutputs.load(), 0u);
}

}  // namespace
}  // namespace zel
