/*
 * Wraps dlopen, dlsym and dlclose around one handle; a failed load leaves it null, so every lookup
 * yields nullptr.
 */
#include "TeskPlatform/tunnel/SharedLibrary.hpp"

#include <dlfcn.h>

namespace tesk::platform {

SharedLibrary::SharedLibrary(const char* soname)
    : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace tesk::platform
