// The one implementation of IUnknown, QueryInterface and aggregation.
//
// A class lists the interfaces it answers and derives from them:
//
//   class CThing : public IFoo, public IBar {
//    public:
//     using Interfaces = zel::InterfaceList<IFoo, IBar>;
//     HRESULT FinalConstruct();   // optional: runs after construction
//     void FinalRelease();        // optional: runs first on destruction
//     static void LockModule(); static void UnlockModule();  // optional
//     static constexpr bool kAggregatesMarshaler = false;    // optional opt-out
//     void ReferenceCountChanged(ULONG from, ULONG to);      // optional
//   };
//
// and is created only through zel::MakeObject<CThing>(outer, iid, out, args...),
// which hands `args` to its constructor. Every
// object aggregates the free-threaded marshaler and answers IMarshal through it.
#pragma once

#include <zelimgio/com.h>

#include <atomic>
#include <concepts>
#include <new>
#include <type_traits>
#include <utility>

namespace zel {

template <class... I>
struct InterfaceList {};

namespace detail {

template <class Self, class... I>
bool FindInterface(Self* self, REFIID iid, void** out, InterfaceList<I...>) {
  return ((IsEqualIID(iid, IidOf<I>()) ? (*out = static_cast<I*>(self), true) : false) || ...);
}

// The hooks are found through a reference: implementation classes are
// abstract, and a by-value parameter would make the test false for them.
template <class T>
concept HasFinalConstruct = requires(T& t) {
  { t.FinalConstruct() } -> std::same_as<HRESULT>;
};
template <class T>
concept HasFinalRelease = requires(T& t) {
  t.FinalRelease();
};
template <class T>
concept NoMarshaler = (T::kAggregatesMarshaler == false);
template <class T>
concept HasReferenceHook = requires(T& t, ULONG n) {
  t.ReferenceCountChanged(n, n);
};
template <class T>
concept HasModuleLock = requires {
  T::LockModule();
  T::UnlockModule();
};

}  // namespace detail

template <class Impl>
class ComObject final : public Impl {
 public:
  template <class... Args>
  explicit ComObject(IUnknown* outer, Args&&... args)
      : Impl(std::forward<Args>(args)...), inner_(this) {
    outer_ = outer ? outer : &inner_;
    if constexpr (detail::HasModuleLock<Impl>) Impl::LockModule();
  }
  ~ComObject() {
    marshaler_.reset();
    if constexpr (detail::HasFinalRelease<Impl>) Impl::FinalRelease();
    if constexpr (detail::HasModuleLock<Impl>) Impl::UnlockModule();
  }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return outer_->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return outer_->AddRef(); }
  ULONG Release() override { return outer_->Release(); }

  IUnknown* Inner() { return &inner_; }

  HRESULT Construct() {
    HRESULT hr = S_OK;
    if constexpr (!detail::NoMarshaler<Impl>) {
      hr = CoCreateFreeThreadedMarshaler(outer_, marshaler_.put());
      if (FAILED(hr)) return hr;
    }
    if constexpr (detail::HasFinalConstruct<Impl>) hr = Impl::FinalConstruct();
    return hr;
  }

 private:
  // The non-delegating unknown: it alone owns the reference count.
  struct InnerUnknown final : IUnknown {
    explicit InnerUnknown(ComObject* o) : owner(o) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      if (IsEqualIID(iid, IidOf<IUnknown>())) {
        *out = static_cast<IUnknown*>(this);
      } else if (detail::FindInterface(static_cast<Impl*>(owner), iid, out,
                                       typename Impl::Interfaces{})) {
      } else if (IsEqualIID(iid, IidOf<IMarshal>()) && owner->marshaler_) {
        return owner->marshaler_->QueryInterface(iid, out);
      } else {
        return E_NOINTERFACE;
      }
      static_cast<IUnknown*>(*out)->AddRef();
      return S_OK;
    }
    ULONG AddRef() override {
      ULONG n = ++refs;
      if constexpr (detail::HasReferenceHook<Impl>) owner->ReferenceCountChanged(n - 1, n);
      return n;
    }
    ULONG Release() override {
      ULONG n = --refs;
      if constexpr (detail::HasReferenceHook<Impl>) owner->ReferenceCountChanged(n + 1, n);
      if (n == 0) {
        refs = 1;  // guards against re-entry while destroying
        delete owner;
      }
      return n;
    }
    ComObject* owner;
    std::atomic<ULONG> refs{0};
  };

  InnerUnknown inner_;
  IUnknown* outer_;
  ComPtr<IUnknown> marshaler_;
};

// Creates an object: stand-alone without `outer`, aggregated (answering its
// inner unknown, so only for IUnknown) with one. `args` go to its constructor.
template <class Impl, class... Args>
HRESULT MakeObject(IUnknown* outer, REFIID iid, void** out, Args&&... args) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer && !IsEqualIID(iid, IidOf<IUnknown>())) return CLASS_E_NOAGGREGATION;
  auto* object = new (std::nothrow) ComObject<Impl>(outer, std::forward<Args>(args)...);
  if (!object) return E_OUTOFMEMORY;
  IUnknown* inner = object->Inner();
  inner->AddRef();  // holds the object through construction
  HRESULT hr = object->Construct();
  if (SUCCEEDED(hr)) hr = inner->QueryInterface(iid, out);
  inner->Release();
  return hr;
}

}  // namespace zel
