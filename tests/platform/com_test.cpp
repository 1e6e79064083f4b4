/*
 * Checks how reference-counted objects are built, queried, aggregated and passed between threads,
 * and tries the task memory, GUID text and memory stream functions they rest on. Small sample
 * classes go through MakeObject or MakeInstance, and the tests then use them through their
 * interfaces. CThing counts its living instances in a global that the tests share, so a test that
 * expects zero needs all earlier ones to have released theirs. The module's lock count serves as a
 * second measure of lifetime.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "framework/module_lock.h"
#include "platform/com_object.h"
#include "platform/test_hooks.h"
#include "support/make_instance.h"

namespace {

struct IAlpha : IUnknown {
  ZEL_INTERFACE_ID(0x11111111, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8);
  virtual int Value() = 0;

 protected:
  // Protected and not virtual, so deleting through an interface pointer does not compile and
  // Release remains the way to end an object.
  ~IAlpha() = default;
};
struct IBeta : IUnknown {
  ZEL_INTERFACE_ID(0x22222222, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8);
  virtual int Twice() = 0;

 protected:
  ~IBeta() = default;
};

std::atomic<int> g_alive{0};

// Both interfaces bring their own IUnknown base, so a CThing holds two of them. That makes it a
// real trial of the rule that a query for IUnknown gives the same pointer from everywhere. It also
// holds a module lock while it lives.
class CThing : public IAlpha, public IBeta, public zel::ModuleMember {
 public:
  using Interfaces = zel::InterfaceList<IAlpha, IBeta>;
  CThing() { ++g_alive; }
  ~CThing() { --g_alive; }
  int Value() override { return 21; }
  int Twice() override { return 42; }
};

// Set up by its constructor: MakeObject hands its arguments on.
class CNumbered : public IAlpha {
 public:
  using Interfaces = zel::InterfaceList<IAlpha>;
  // The unique_ptr cannot be copied, so this compiles only if the arguments are moved all the way
  // through. With 40 and a pointer to 2 the value is 42.
  CNumbered(int base, std::unique_ptr<int> extra) : value_(base + *extra) {}
  int Value() override { return value_; }

 private:
  const int value_;
};

// The constructor succeeds and the second step fails, which is the case where an object exists but
// must not be handed out.
class CFailing : public IAlpha {
 public:
  using Interfaces = zel::InterfaceList<IAlpha>;
  HRESULT FinalConstruct() { return E_OUTOFMEMORY; }
  int Value() override { return 0; }
};
// Stops the build if the hook is not detected; otherwise its failure would never be reached by the
// test below.
static_assert(zel::detail::HasFinalConstruct<CFailing>);

// An outer object that aggregates a CThing and exposes its IBeta.
class COuter : public IAlpha {
 public:
  using Interfaces = zel::InterfaceList<IAlpha>;
  // Leaves IMarshal out of this class, which makes CoMarshalInterface refuse it in a later test.
  static constexpr bool kAggregatesMarshaler = false;
  HRESULT FinalConstruct();
  int Value() override { return 7; }
  // Holds the aggregated object's own IUnknown, the one pointer whose queries reach the inner
  // interfaces.
  ComPtr<IUnknown> inner;
};
static_assert(zel::detail::HasFinalConstruct<COuter>);

}  // namespace

namespace zel {
namespace {

TEST(ComObjectTest, QueryInterfaceIdentityAndCounts) {
  // Taken as a baseline, since the count need not be zero when the test starts.
  std::int32_t locks = ModuleLockCount().load();
  {
    ComPtr<IAlpha> alpha = zeltest::MakeInstance<IAlpha, CThing>();
    ASSERT_TRUE(alpha);
    EXPECT_EQ(ModuleLockCount().load(), locks + 1);
    ComPtr<IBeta> beta = alpha.try_query<IBeta>();
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->Twice(), 42);
    ComPtr<IUnknown> u1 = alpha.try_query<IUnknown>();
    ComPtr<IUnknown> u2 = beta.try_query<IUnknown>();
    EXPECT_EQ(u1.get(), u2.get());             // one identity
    EXPECT_TRUE(alpha.try_query<IMarshal>());  // the aggregated marshaler
    // Starts as a non-null value to prove that a failed query clears the result.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(alpha->QueryInterface(IidOf<IPersist>(), &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(alpha->QueryInterface(IidOf<IBeta>(), nullptr), E_POINTER);
  }
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(ModuleLockCount().load(), locks);
}

TEST(ComObjectTest, FailedConstructionDestroysTheObject) {
  ComPtr<IAlpha> p;
  EXPECT_EQ(MakeObject<CFailing>(nullptr, IidOf<IAlpha>(), p.put_void()), E_OUTOFMEMORY);
  EXPECT_FALSE(p);
  EXPECT_EQ(MakeObject<CThing>(nullptr, IidOf<IAlpha>(), nullptr), E_POINTER);
}

TEST(ComObjectTest, AggregationDelegatesToTheOuterObject) {
  // Any object will do as the outer one. The request is refused because an aggregated object may
  // be asked only for IUnknown at creation.
  ComPtr<IUnknown> dummyOuter = zeltest::MakeInstance<IUnknown, CThing>();
  ComPtr<IAlpha> p;
  EXPECT_EQ(MakeObject<CThing>(dummyOuter.get(), IidOf<IAlpha>(), p.put_void()),
            CLASS_E_NOAGGREGATION);

  ComPtr<IAlpha> outer = zeltest::MakeInstance<IAlpha, COuter>();
  ASSERT_TRUE(outer);
  ComPtr<IBeta> beta = outer.try_query<IBeta>();
  EXPECT_FALSE(beta);  // the outer does not hand out the inner's interfaces itself
  // No interface leads to the inner object, so the test goes to the class itself.
  auto* impl = static_cast<COuter*>(outer.get());
  ComPtr<IBeta> innerBeta;
  ASSERT_EQ(impl->inner->QueryInterface(IidOf<IBeta>(), innerBeta.put_void()), S_OK);
  // Through the inner's interfaces, IUnknown and IAlpha are the outer's.
  ComPtr<IAlpha> back = innerBeta.try_query<IAlpha>();
  ASSERT_TRUE(back);
  // 7 is the outer object's answer; the inner CThing would have said 21.
  EXPECT_EQ(back->Value(), 7);
  EXPECT_EQ(innerBeta.try_query<IUnknown>().get(), outer.try_query<IUnknown>().get());
}

}  // namespace
}  // namespace zel

// Asks for IUnknown, the only interface allowed with an outer object. A failure here becomes the
// failure of the outer object's creation.
HRESULT COuter::FinalConstruct() {
  return zel::MakeObject<CThing>(this, IidOf<IUnknown>(), inner.put_void());
}

namespace zel {
namespace {

TEST(MarshalTest, PointerCrossesThreadsUnchanged) {
  ComPtr<IAlpha> alpha = zeltest::MakeInstance<IAlpha, CThing>();
  ComPtr<IStream> stream;
  ASSERT_EQ(ZelCreateMemoryStream(nullptr, 0, stream.put()), S_OK);
  ASSERT_EQ(CoMarshalInterface(stream.get(), IidOf<IBeta>(), alpha.get(), MSHCTX_INPROC, nullptr,
                               MSHLFLAGS_NORMAL),
            S_OK);
  // Unmarshalling reads from the current position, which stands behind the data just written.
  stream->Seek(0, STREAM_SEEK_SET, nullptr);
  ComPtr<IBeta> received;
  HRESULT hr = E_FAIL;
  // Joined at once, so the captured locals outlive the thread and its results are visible to the
  // checks that follow.
  std::thread([&] {
    hr = CoUnmarshalInterface(stream.get(), IidOf<IBeta>(), received.put_void());
  }).join();
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(received.get(), alpha.try_query<IBeta>().get());
  // Both pointers are dropped while the stream still exists, so a count of zero shows that the
  // stream keeps no reference after unmarshalling.
  received = nullptr;
  alpha = nullptr;
  EXPECT_EQ(g_alive.load(), 0);  // the marshalled reference was given back
}

TEST(MarshalTest, ObjectsWithoutMarshalerAreRefused) {
  ComPtr<IAlpha> outer = zeltest::MakeInstance<IAlpha, COuter>();
  ComPtr<IStream> stream;
  ASSERT_EQ(ZelCreateMemoryStream(nullptr, 0, stream.put()), S_OK);
  EXPECT_EQ(
      CoMarshalInterface(stream.get(), IidOf<IAlpha>(), outer.get(), MSHCTX_INPROC, nullptr, 0),
      E_NOINTERFACE);
}

TEST(TaskMemTest, FailNextHook) {
  // Exactly one allocation fails; the next one works again.
  ZelTaskMemFailNext(1);
  EXPECT_EQ(CoTaskMemAlloc(16), nullptr);
  void* p = CoTaskMemAlloc(16);
  EXPECT_NE(p, nullptr);
  CoTaskMemFree(p);
}

TEST(GuidTest, TextRoundTrip) {
  constexpr GUID g = {0x7A310001, 0x3C5E, 0x4E8B, {0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x00, 0x01}};
  // The text form has 38 characters with its braces, plus the closing zero. With room for only 38
  // the last call of this test returns 0.
  OLECHAR wide[39];
  ASSERT_EQ(StringFromGUID2(g, wide, 39), 39);
  char narrow[39];
  ZelGuidToText(g, narrow);
  EXPECT_STREQ(narrow, "{7A310001-3C5E-4E8B-9D41-6F0A2B1C0001}");
  GUID back{};
  EXPECT_EQ(CLSIDFromString(wide, &back), S_OK);
  EXPECT_EQ(back, g);
  // Lower-case digits are accepted. The two calls after it drop one digit and the braces, and both
  // are refused.
  EXPECT_TRUE(ZelGuidFromText("{7a310001-3c5e-4e8b-9d41-6f0a2b1c0001}", &back));
  EXPECT_FALSE(ZelGuidFromText("{7A310001-3C5E-4E8B-9D41-6F0A2B1C000}", &back));
  EXPECT_FALSE(ZelGuidFromText("7A310001-3C5E-4E8B-9D41-6F0A2B1C0001", &back));
  EXPECT_EQ(StringFromGUID2(g, wide, 38), 0);
}

TEST(MemoryStreamTest, ShortReadAnswersFalse) {
  ComPtr<IStream> s;
  ASSERT_EQ(ZelCreateMemoryStream("abc", 3, s.put()), S_OK);
  char b[8];
  ULONG n = 0;
  EXPECT_EQ(s->Read(b, 2, &n), S_OK);
  EXPECT_EQ(n, 2u);
  // Only one of the three bytes is left, so the read delivers it, reports a count of 1 and answers
  // S_FALSE.
  EXPECT_EQ(s->Read(b, 4, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  std::uint64_t pos = 0;
  // One before the end of 3 is position 2. From there, going back 5 would lead to -3, before the
  // start, and is refused.
  EXPECT_EQ(s->Seek(-1, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(s->Seek(-5, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
}

TEST(ComObjectTest, MakeObjectHandsItsArgumentsToTheConstructor) {
  ComPtr<IAlpha> p;
  ASSERT_EQ(
      MakeObject<CNumbered>(nullptr, IidOf<IAlpha>(), p.put_void(), 40, std::make_unique<int>(2)),
      S_OK);
  EXPECT_EQ(p->Value(), 42);
  // Constructor arguments do not change the aggregation rule: with an outer object, asking for
  // IAlpha is still refused.
  ComPtr<IUnknown> outer = zeltest::MakeInstance<IUnknown, CThing>();
  ComPtr<IAlpha> refused;
  EXPECT_EQ(MakeObject<CNumbered>(outer.get(), IidOf<IAlpha>(), refused.put_void(), 1,
                                  std::make_unique<int>(1)),
            CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace zel
