// Component object model run-time for Linux: the types, interfaces and calls
// that zelimgio and its hosts share. Provided by libzelplatform.so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// Declares the contract that binaries on both sides share: fixed-width type aliases, result codes,
// abstract interfaces, C entry points, and ComPtr to hold references. An interface carries its
// identifier, IidOf<T>() fetches it, and QueryInterface uses it to choose the pointer written
// through an untyped out-parameter. ComPtr ties these together by passing the identifier and the
// slot from the same type. Nothing but convention links the two halves, so identifiers, the order
// of virtual methods and structure layouts have to agree in every module built against them.
#define ZEL_EXPORT __attribute__((visibility("default")))
// C linkage keeps the names unmangled, so they can be found by plain name; default visibility
// exports them even from a build that hides symbols.
#define ZEL_API extern "C" ZEL_EXPORT

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using BOOL = std::int32_t;
using OLECHAR = char16_t;  // 16-bit wide characters, as the storage names use
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
// 4 + 2 + 2 + 8 bytes: the members leave no padding, so a GUID can be copied as one 16-byte block.
static_assert(sizeof(GUID) == 16);

// Compares member by member, which also works in constant expressions.
constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Every interface type carries its identifier as a static member; IidOf<T>()
// stands in for __uuidof(T).
#define ZEL_INTERFACE_ID(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  static constexpr IID iid = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}

// A derived interface that omits ZEL_INTERFACE_ID still compiles here, because T::iid then finds
// the base's identifier; a query would ask for the base and treat the answer as T.
template <class T>
constexpr const IID& IidOf() {
  return T::iid;
}

// HRESULT values.
constexpr HRESULT S_OK = 0;
// Positive, so SUCCEEDED accepts it; compare with S_OK where the difference matters, as for a
// short Read.
constexpr HRESULT S_FALSE = 1;
// The failure codes have the top bit set, which the cast to a signed type turns into a negative
// number; FAILED relies on that.
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001Eu);
constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Keeps the low 16 bits and puts the Win32 facility above them: ERROR_OPEN_FAILED, 110 or 0x6E,
// becomes 0x8007006E, and 0 stays S_OK. Pass only Win32 codes: an HRESULT such as 0x80004005 would
// lose its own facility and come out as 0x80074005.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

// Win32 error codes the system names.
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_OPEN_FAILED = 110;
constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;   // a part of the platform cannot be loaded
constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;  // ... or lacks its entry point
constexpr std::uint32_t ERROR_CANTOPEN = 1011;
constexpr std::uint32_t ERROR_CANTREAD = 1012;
constexpr std::uint32_t ERROR_CANTWRITE = 1013;
constexpr std::uint32_t ERROR_ALREADY_INITIALIZED = 1247;
constexpr std::uint32_t ERROR_CANCELLED = 1223;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// The same bits as WAIT_FAILED, but this one is a timeout passed in and the other a result handed
// back.
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Class contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 1;

struct IUnknown {
  ZEL_INTERFACE_ID(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  // On success the pointer written to `out` carries a reference that the caller must release.
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected and not virtual: deleting through an interface pointer does not compile, so an
  // object ends through its own Release, and no destructor entries enter the method table.
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  ZEL_INTERFACE_ID(0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  // A non-null `outer` asks for aggregation; a class that does not support it answers
  // CLASS_E_NOAGGREGATION.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct ISequentialStream : IUnknown {
  ZEL_INTERFACE_ID(0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
  // Read answers S_FALSE when it delivers fewer bytes than asked.
  virtual HRESULT Read(void* buffer, ULONG count, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG count, ULONG* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

struct STATSTG {
  LPOLESTR pwcsName;  // freed by the caller with CoTaskMemFree
  DWORD type;
  std::uint64_t cbSize;
  DWORD grfMode;
  CLSID clsid;
};
constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
// Asks Stat to leave out the name, so that there is no string to free.
constexpr DWORD STATFLAG_NONAME = 1;

struct IStream : ISequentialStream {
  ZEL_INTERFACE_ID(0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  // `move` is signed, so that a seek from the current position or the end can go backwards.
  virtual HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(std::uint64_t size) = 0;
  virtual HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read,
                         std::uint64_t* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(std::uint64_t offset, std::uint64_t count, DWORD type) = 0;
  virtual HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t count, DWORD type) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  // The clone shares the stream's bytes but has a seek position of its own.
  virtual HRESULT Clone(IStream** out) = 0;

 protected:
  ~IStream() = default;
};

// Marshaling flags and contexts.
constexpr DWORD MSHCTX_INPROC = 3;
constexpr DWORD MSHLFLAGS_NORMAL = 0;

struct IMarshal : IUnknown {
  ZEL_INTERFACE_ID(0x00000003, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT GetUnmarshalClass(REFIID iid, void* object, DWORD destContext, void* reserved,
                                    DWORD flags, CLSID* clsid) = 0;
  virtual HRESULT GetMarshalSizeMax(REFIID iid, void* object, DWORD destContext, void* reserved,
                                    DWORD flags, DWORD* size) = 0;
  virtual HRESULT MarshalInterface(IStream* stream, REFIID iid, void* object, DWORD destContext,
                                   void* reserved, DWORD flags) = 0;
  virtual HRESULT UnmarshalInterface(IStream* stream, REFIID iid, void** out) = 0;
  // For marshaled data that will not be unmarshaled: gives up the reference held by it.
  virtual HRESULT ReleaseMarshalData(IStream* stream) = 0;
  virtual HRESULT DisconnectObject(DWORD reserved) = 0;

 protected:
  ~IMarshal() = default;
};

struct IPersist : IUnknown {
  ZEL_INTERFACE_ID(0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

struct IPersistStream : IPersist {
  ZEL_INTERFACE_ID(0x00000109, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
  // S_OK means changed and S_FALSE unchanged; both pass SUCCEEDED, so compare with S_OK.
  virtual HRESULT IsDirty() = 0;
  // Reads from the stream's current position; a caller that loads the same stream again must seek
  // back first.
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
  virtual HRESULT GetSizeMax(std::uint64_t* size) = 0;

 protected:
  ~IPersistStream() = default;
};

struct CAUUID {
  ULONG cElems;
  GUID* pElems;  // allocated with CoTaskMemAlloc, freed by the caller
};

struct ISpecifyPropertyPages : IUnknown {
  ZEL_INTERFACE_ID(0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT GetPages(CAUUID* pages) = 0;

 protected:
  ~ISpecifyPropertyPages() = default;
};

// Task allocator.
ZEL_API void* CoTaskMemAlloc(std::size_t size);
ZEL_API void* CoTaskMemRealloc(void* block, std::size_t size);
ZEL_API void CoTaskMemFree(void* block);

// GUID text: 38 characters in braces with upper-case hexadecimal digits.
ZEL_API int StringFromGUID2(REFGUID guid, OLECHAR* text, int capacity);
ZEL_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
// The same in 8-bit characters; `text` holds at least 39 bytes.
ZEL_API void ZelGuidToText(REFGUID guid, char* text);
ZEL_API bool ZelGuidFromText(const char* text, GUID* guid);

// Free-threaded marshaler: an inner object aggregated on `outer` whose IMarshal
// carries the raw interface pointer within the process.
ZEL_API HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);
ZEL_API HRESULT CoMarshalInterface(IStream* stream, REFIID iid, IUnknown* object, DWORD destContext,
                                   void* reserved, DWORD flags);
// The stream must stand where CoMarshalInterface began writing.
ZEL_API HRESULT CoUnmarshalInterface(IStream* stream, REFIID iid, void** out);

// A stream on growable memory, the equivalent of a stream on global memory.
ZEL_API HRESULT ZelCreateMemoryStream(const void* data, std::size_t size, IStream** out);

// Owns one reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adds a reference of its own; the caller keeps, and still has to release, any it had. Use
  // adopt() to hand one over.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  // The reference changes hands without touching the count, and `o` is left empty.
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { reset(); }
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): copy and swap
  ComPtr& operator=(const ComPtr& o) {
    // The temporary takes its reference before the old one is released, so assigning a pointer to
    // itself cannot drop the last reference.
    ComPtr(o).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    // The old reference goes with the temporary. A self-move empties the pointer into the
    // temporary and swaps it back.
    ComPtr(std::move(o)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Takes over a reference that the caller already owns.
  static ComPtr adopt(T* p) {
    // Starts empty and sets the member directly, skipping the AddRef of the explicit constructor.
    ComPtr c;
    c.p_ = p;
    return c;
  }

  // Borrowed: no reference is added, so the result is good only while some owner keeps the object
  // alive.
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    // Without this the callee would overwrite the held pointer and its reference would leak. The
    // old object is therefore gone even when the call then fails.
    reset();
    return &p_;
  }
  // The cast adjusts nothing, so the callee must write a T*: pass IidOf<T>() with the same T in
  // the same call.
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // The caller now owns the reference and must release it.
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() {
    // Clears the member before Release, since Release may destroy the object and run code that
    // comes back to this ComPtr; it then finds it empty.
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

  // Drops the HRESULT: an empty result covers both a null pointer here and an interface the object
  // lacks. Use query() to tell them apart.
  template <class U>
  ComPtr<U> try_query() const {
    ComPtr<U> u;
    if (p_) p_->QueryInterface(IidOf<U>(), u.put_void());
    return u;
  }
  template <class U>
  HRESULT query(ComPtr<U>& u) const {
    // Returns before put_void() runs, so `u` keeps what it held; past this point its old reference
    // is released whatever the outcome.
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IidOf<U>(), u.put_void());
  }

 private:
  // Null, or a pointer for which this object owes exactly one Release.
  T* p_ = nullptr;
};
