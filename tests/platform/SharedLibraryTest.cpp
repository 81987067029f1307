/*
 * Loads a library by its soname, calls a function found in it, and compares secrets. The C library
 * serves as the one that loads; a failed load or lookup goes through a helper that turns the
 * exception into its text. The secret comparison is tested on its own, with no library involved.
 */
#include "platform/SharedLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/ConstantTime.h"

namespace qivo::platform {
namespace {

// Copies the message out, since the exception is gone once the handler ends. An exception of
// another type passes through and fails the test; no exception at all is recorded as a failure,
// and the empty result lets the caller go on.
std::string failureOf(const auto& action) {
    try {
        action();
    } catch (const SharedLibraryError& failure) {
        return failure.what();
    }
    ADD_FAILURE() << "no SharedLibraryError";
    return "";
}

TEST(SharedLibrary, FunctionsAreCalledThroughTheirHeadersTypes) {
    const SharedLibrary libc("libc.so.6");
    const auto length = libc.function<decltype(std::strlen)>("strlen");
    EXPECT_EQ(length("seven c"), 7U);
    EXPECT_STREQ(libc.soname(), "libc.so.6");
}

TEST(SharedLibrary, FailuresNameTheLibraryAndTheFunction) {
    const std::string missing = failureOf([] { SharedLibrary("libqivo-absent.so.0"); });
    // The dynamic loader's own words follow.
    EXPECT_TRUE(missing.starts_with("libqivo-absent.so.0 cannot be loaded: ")) << missing;
    EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;

    const SharedLibrary libc("libc.so.6");
    const std::string absent = failureOf([&] { libc.function<void()>("qivo_absent_function"); });
    EXPECT_TRUE(absent.starts_with("qivo_absent_function is missing from libc.so.6: ")) << absent;
}

TEST(ConstantTime, SameSecretComparesEveryByteAndTheLength) {
    const std::string held = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case {
        std::string presented;
        bool same;
    };
    // One differs only at the first byte (0 to 1), the other only at the last (E to F), so a
    // comparison that skips either end is caught.
    std::string firstDiffers = held, lastDiffers = held;
    firstDiffers.front() = '1';
    lastDiffers.back() = 'F';
    const Case cases[] = {
        {held, true},         {firstDiffers, false},
        {lastDiffers, false}, {held.substr(0, held.size() - 1), false},  // a prefix
        {held + "0", false},                                             // an extension
        {"", false},          {std::string(held.size(), '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presented);
        EXPECT_EQ(sameSecret(c.presented, held), c.same);
    }
    EXPECT_TRUE(sameSecret("", ""));
}

}  // namespace
}  // namespace qivo::platform
