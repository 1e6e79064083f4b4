// Owner of a shared library opened with dlopen: closed with dlclose when the
// owner ends, unless it was released to stay loaded.
#pragma once

#include <dlfcn.h>

#include <utility>

namespace zel {

class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  // Opens `file`, a path or a name that dlopen searches for; test the owner
  // to know whether it loaded.
  explicit LoadedLibrary(const char* file, int flags = RTLD_NOW | RTLD_LOCAL)
      : handle_(::dlopen(file, flags)) {}
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  LoadedLibrary(LoadedLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  LoadedLibrary& operator=(LoadedLibrary&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  ~LoadedLibrary() { reset(); }

  explicit operator bool() const { return handle_ != nullptr; }
  void* get() const { return handle_; }

  // The address of `symbol` in the library, or null.
  void* Find(const char* symbol) const { return handle_ ? ::dlsym(handle_, symbol) : nullptr; }
  // The same, as a pointer to `F` (a function type or an object type).
  template <class F>
  F* Find(const char* symbol) const {
    return reinterpret_cast<F*>(Find(symbol));
  }

  // Gives the library up without closing it: it stays loaded for the life of
  // the process (code that may run from exit handlers needs it).
  void* release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (void* h = std::exchange(handle_, nullptr)) ::dlclose(h);
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace zel
