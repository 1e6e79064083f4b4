// The free-threaded marshaler: within one process a marshalled interface pointer
// is the pointer itself, so an object that aggregates it may be called from any
// thread.
#include <zelimgio/com.h>

#include "platform/com_object.h"
#include "platform/entry.h"
#include "platform/io.h"

namespace {

// {0000033A-0000-0000-C000-000000000046}, the class that unmarshals raw pointers.
constexpr CLSID CLSID_InProcFreeMarshaler = {
    0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Marshalled form: the unmarshal class, then the interface identifier and the
// raw pointer, which carries one reference.
struct Packet {
  // The packet is copied as raw memory, so writer and reader must share this layout, and the
  // pointer means something only in the process that wrote it.
  IID iid;
  std::uint64_t pointer;
};

// The marshaler keeps no state of its own: what unmarshalling needs is in the stream, so one
// instance can read what another wrote.
class CFreeThreadedMarshaler : public IMarshal {
 public:
  using Interfaces = zel::InterfaceList<IMarshal>;
  static constexpr bool kAggregatesMarshaler = false;

  HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_InProcFreeMarshaler;
    return S_OK;
  }
  // Counts the packet alone; the class identifier that CoMarshalInterface writes before it comes
  // on top.
  HRESULT GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* size) override {
    if (!size) return E_POINTER;
    *size = sizeof(Packet);
    return S_OK;
  }
  HRESULT MarshalInterface(IStream* stream, REFIID iid, void* object, DWORD, void*,
                           DWORD) override {
    if (!stream || !object) return E_POINTER;
    IUnknown* unknown = static_cast<IUnknown*>(object);
    void* typed = nullptr;
    // The reference this takes is the one the packet carries. It is taken before the write, so a
    // pointer in the stream is already counted, and it is given back only if the write fails.
    HRESULT hr = unknown->QueryInterface(iid, &typed);
    if (FAILED(hr)) return hr;
    Packet packet{iid, reinterpret_cast<std::uintptr_t>(typed)};
    hr = zel::WriteExactly(stream, &packet, sizeof packet, STG_E_MEDIUMFULL);
    if (FAILED(hr)) static_cast<IUnknown*>(typed)->Release();
    return hr;
  }
  HRESULT UnmarshalInterface(IStream* stream, REFIID iid, void** out) override {
    if (!stream || !out) return E_POINTER;
    *out = nullptr;
    Packet packet;
    // The stream must stand at the packet, past the class identifier that CoUnmarshalInterface has
    // read.
    HRESULT hr = zel::ReadExactly(stream, &packet, sizeof packet);
    if (FAILED(hr)) return hr;
    auto* held = reinterpret_cast<IUnknown*>(static_cast<std::uintptr_t>(packet.pointer));
    if (!held) return E_FAIL;
    hr = held->QueryInterface(iid, out);
    // Released after the query, so the object lives until the caller has its own reference, and
    // released even when the query fails. A packet is therefore good for one use, here or in
    // ReleaseMarshalData.
    held->Release();  // the reference the packet carried
    return hr;
  }
  // For a packet that will not be unmarshalled: drops its reference. Like UnmarshalInterface it
  // starts at the packet, not at the class identifier.
  HRESULT ReleaseMarshalData(IStream* stream) override {
    if (!stream) return E_POINTER;
    Packet packet;
    HRESULT hr = zel::ReadExactly(stream, &packet, sizeof packet);
    if (FAILED(hr)) return hr;
    if (auto* held = reinterpret_cast<IUnknown*>(static_cast<std::uintptr_t>(packet.pointer)))
      held->Release();
    return S_OK;
  }
  // Callers hold the object's own pointer, so there is no connection to cut.
  HRESULT DisconnectObject(DWORD) override { return S_OK; }
};

}  // namespace

ZEL_API HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) try {
  if (!marshaler) return E_POINTER;
  *marshaler = nullptr;
  // An aggregated object must be asked for IUnknown when it is created; the outer object keeps
  // that pointer and queries it for IMarshal.
  return zel::MakeObject<CFreeThreadedMarshaler>(outer, IidOf<IUnknown>(),
                                                 reinterpret_cast<void**>(marshaler));
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_API HRESULT CoMarshalInterface(IStream* stream, REFIID iid, IUnknown* object, DWORD destContext,
                                   void* reserved, DWORD flags) try {
  if (!stream || !object) return E_INVALIDARG;
  ComPtr<IMarshal> marshal;
  HRESULT hr = object->QueryInterface(IidOf<IMarshal>(), marshal.put_void());
  if (FAILED(hr)) return hr;  // only free-threaded objects cross threads here
  CLSID clsid;
  hr = marshal->GetUnmarshalClass(iid, object, destContext, reserved, flags, &clsid);
  if (FAILED(hr)) return hr;
  // The class identifier goes first, since the reader must know who unmarshals before it can
  // interpret the bytes that follow.
  hr = zel::WriteExactly(stream, &clsid, sizeof clsid, STG_E_MEDIUMFULL);
  if (FAILED(hr)) return hr;
  return marshal->MarshalInterface(stream, iid, object, destContext, reserved, flags);
} catch (...) {
  return zel::HResultOfCaught();
}

ZEL_API HRESULT CoUnmarshalInterface(IStream* stream, REFIID iid, void** out) try {
  if (!stream || !out) return E_INVALIDARG;
  *out = nullptr;
  CLSID clsid;
  HRESULT hr = zel::ReadExactly(stream, &clsid, sizeof clsid);
  if (FAILED(hr)) return hr;
  // Other unmarshal classes are refused before any of their data is read.
  if (!IsEqualCLSID(clsid, CLSID_InProcFreeMarshaler)) return CLASS_E_CLASSNOTAVAILABLE;
  ComPtr<IUnknown> unmarshaler;
  hr = CoCreateFreeThreadedMarshaler(nullptr, unmarshaler.put());
  if (FAILED(hr)) return hr;
  ComPtr<IMarshal> marshal;
  hr = unmarshaler.query(marshal);
  if (FAILED(hr)) return hr;
  return marshal->UnmarshalInterface(stream, iid, out);
} catch (...) {
  return zel::HResultOfCaught();
}
