// SharedLibrary: a system library loaded when it is first needed rather than when the program starts,
// so that a process that never needs it maps, relocates and touches none of its pages (libcrypto,
// libsystemd). Its functions are looked up by name and typed by the declarations of its own headers.
// A loaded library stays loaded for the life of the process: other threads may still be inside it
// when static objects are destroyed at exit.
// Thread rules: loading and looking up are safe from any thread (the dynamic loader holds its own lock).
// Failures: SharedLibraryError naming the library, or the function and its library, with the dynamic
// loader's own words.
#pragma once

#include <stdexcept>

namespace qivo::platform {

class SharedLibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SharedLibrary {
  public:
    // Loads the library by the name the dynamic loader knows it by ("libcrypto.so.3"), with all its
    // symbols bound now, as the program's own are. The name is kept: it lives as long as the program
    // (a literal).
    explicit SharedLibrary(const char* soname);

    // The function of that name, as its header declares it: function<decltype(EVP_MD_fetch)>("...").
    template <typename Function>
    Function* function(const char* name) const {
        return reinterpret_cast<Function*>(symbol(name));
    }

    const char* soname() const noexcept { return soname_; }

  private:
    void* symbol(const char* name) const;

    const char* soname_;
    void* handle_;
};

}  // namespace qivo::platform
