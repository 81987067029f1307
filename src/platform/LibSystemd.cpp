/*
 * Loads libsystemd on the first get() and keeps it; a load that throws leaves the static unset, so
 * the next call retries.
 */
#include "platform/LibSystemd.h"

namespace qivo::platform {

namespace {

LibSystemd load() {
    const SharedLibrary library(QIVO_LIBSYSTEMD_SONAME);
    return {library, library.function<decltype(sd_listen_fds_with_names)>("sd_listen_fds_with_names")};
}

}  // namespace

const LibSystemd& LibSystemd::get() {
    static const LibSystemd loaded = load();
    return loaded;
}

}  // namespace qivo::platform
