// LibSystemd: the function of libsystemd that the program calls (reading the sockets of socket
// activation), loaded at that call. Only HTTP mode needs it, once; loaded at start it and the six
// libraries it links would cost every stdio start-up a third of its time.
// Thread rules: get() is safe from any thread; the function is libsystemd's, with its own rules.
// Failures: get() throws SharedLibraryError when libsystemd or the function cannot be loaded.
#pragma once

#include <systemd/sd-daemon.h>

#include "platform/SharedLibrary.h"

namespace qivo::platform {

struct LibSystemd {
    static const LibSystemd& get();

    SharedLibrary library;
    decltype(&sd_listen_fds_with_names) listenFdsWithNames;
};

}  // namespace qivo::platform
