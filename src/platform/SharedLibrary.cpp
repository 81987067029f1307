/*
 * Opens a library in the constructor and looks up its functions by name, turning a null result of
 * either step into a SharedLibraryError that carries the loader's message.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <string>

namespace qivo::platform {

namespace {

std::string loaderError() {
    const char* text = ::dlerror();
    return text == nullptr ? "unknown error" : text;
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname)
    : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr)
        throw SharedLibraryError(std::string(soname_) + " cannot be loaded: " + loaderError());
}

// An older loader error is cleared first, so the text thrown belongs to this lookup.
void* SharedLibrary::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) {
        throw SharedLibraryError(std::string(name) + " is missing from " + soname_ + ": " + loaderError());
    }
    return address;
}

}  // namespace qivo::platform
