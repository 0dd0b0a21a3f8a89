// A system library loaded for as long as one object lives, for the calls a tunnel layer makes only
// at a connect or a disconnect.
#pragma once

namespace tesk::platform {

// Loads `soname` (RTLD_NOW, RTLD_LOCAL) and unloads it when destroyed, so a library and the ones
// it pulls in stay mapped, and resident, only while they are used. Not copyable; callable from any
// thread (the loader counts references).
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  // Sets `function` to the library's function `name`, or to nullptr when it is not loaded or has
  // no such function; returns whether it was found.
  template <class F>
  bool resolve(F& function, const char* name) const {
    function = reinterpret_cast<F>(symbol(name));
    return function != nullptr;
  }

 private:
  void* symbol(const char* name) const;

  void* handle_;
};

}  // namespace tesk::platform
