#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <variant>

#include "fixtures/TempDir.h"
#include "platform/Files.h"

namespace qivo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The errno of the std::system_error that action throws, or 0 when it succeeds (which rows expect).
int errnoOrZero(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().category(), std::generic_category());
        return error.code().value();
    }
    return 0;
}

struct stat statusOf(const OpenFile& file) {
    struct stat status {};
    EXPECT_EQ(::fstat(file.fd.get(), &status), 0);
    return status;
}

// Every case runs twice: resolved by the kernel, and by the walk that kernels without openat2 get.
class OpenBeneath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        forceBeneathWalk(GetParam());
        fs::create_directories(base / "sub/deep");
        fs::create_directories(outside);
        dir.write("base/sub/x.json", "x");
        dir.write("base/sub/deep/y.json", "y");
        dir.write("outside/secret", "secret");
        fs::create_directory_symlink("sub", base / "in");
        fs::create_symlink("sub/x.json", base / "inx");
        fs::create_symlink("in/deep/../x.json", base / "hop");
        fs::create_symlink("../base/sub/x.json", base / "updown");
        fs::create_symlink("../outside/secret", base / "up");
        fs::create_symlink(base / "sub/x.json", base / "abs");
        fs::create_directory_symlink(outside, base / "out");
        fs::create_symlink("loop2", base / "loop1");
        fs::create_symlink("loop1", base / "loop2");
        fs::create_symlink("nothing", base / "dangling");
        ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
        // Chains of links: c0 -> ... -> c39 -> sub/x.json is beneathLinkLimit links, d0 one more.
        for (int i = 0; i < beneathLinkLimit; ++i) {
            const std::string next = i + 1 < beneathLinkLimit ? "c" + std::to_string(i + 1) : "sub/x.json";
            fs::create_symlink(next, base / ("c" + std::to_string(i)));
        }
        fs::create_symlink("c0", base / "d0");
        root = openFolder(base);
    }
    void TearDown() override { forceBeneathWalk(false); }

    TempDir dir;
    const fs::path base = dir.path() / "base";
    const fs::path outside = dir.path() / "outside";
    OpenFile root{Descriptor(-1), {}};
};

TEST_P(OpenBeneath, FilesThroughLinksThatStayInside) {
    struct Case {
        const char* relative;
        BeneathLinks links;
        std::variant<const char*, int> outcome;  // the content read, or the errno
    };
    const BeneathLinks follow = BeneathLinks::follow;
    const BeneathLinks refuse = BeneathLinks::refuse;
    const Case cases[] = {
        {"sub/x.json", follow, "x"},
        {"./sub//x.json", follow, "x"},
        {"in/x.json", follow, "x"},
        {"inx", follow, "x"},
        {"hop", follow, "x"},  // "in", then ".." out of the folder the link led to
        {"sub/deep/../x.json", follow, "x"},
        {"in/../sub/x.json", follow, "x"},
        {"c0", follow, "x"},
        {"d0", follow, ELOOP},
        {"../outside/secret", follow, EXDEV},
        {"sub/../../outside/secret", follow, EXDEV},
        {"up", follow, EXDEV},
        {"updown", follow, EXDEV},  // out and back in: never outside, even for a moment
        {"abs", follow, EXDEV},     // absolute, though its target is inside
        {"out/secret", follow, EXDEV},
        {"loop1", follow, ELOOP},
        {"dangling", follow, ENOENT},
        {"missing.json", follow, ENOENT},
        {"sub/x.json/more", follow, ENOTDIR},
        {"fifo", follow, EINVAL},  // opened without waiting for a writer, refused by the reader
        {"sub", follow, EISDIR},
        {"", follow, EISDIR},  // the base itself
        {"sub/x.json", refuse, "x"},
        {"inx", refuse, ELOOP},
        {"in/x.json", refuse, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        std::string content;
        const int error = errnoOrZero(
            [&] { content = readFile(openBeneath(root, c.relative, BeneathKind::file, c.links), 64); });
        if (const auto* expected = std::get_if<const char*>(&c.outcome)) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(content, *expected);
        } else {
            EXPECT_EQ(error, std::get<int>(c.outcome));
        }
    }
}

TEST_P(OpenBeneath, FoldersAreBasesInTurn) {
    const OpenFile sub = openBeneath(root, "in", BeneathKind::folder);
    EXPECT_EQ(sub.path, base / "in");
    EXPECT_EQ(readFile(openBeneath(sub, "deep/y.json", BeneathKind::file), 64), "y");
    // The folder opened is the base now: ".." may not climb back to the one it came from.
    EXPECT_EQ(errnoOrZero([&] { openBeneath(sub, "../sub/x.json", BeneathKind::file); }), EXDEV);
    EXPECT_EQ(errnoOrZero([&] { openBeneath(root, "sub/x.json", BeneathKind::folder); }), ENOTDIR);
    EXPECT_EQ(errnoOrZero([&] { openBeneath(root, "out", BeneathKind::folder); }), EXDEV);
    EXPECT_EQ(errnoOrZero([&] { openBeneath(root, "missing", BeneathKind::folder); }), ENOENT);
    EXPECT_EQ(errnoOrZero([&] { openBeneath(root, std::string("sub\0x", 5), BeneathKind::folder); }), EINVAL);

    const struct stat itself = statusOf(openBeneath(root, ".", BeneathKind::folder));
    const struct stat opened = statusOf(root);
    EXPECT_EQ(itself.st_ino, opened.st_ino);
    EXPECT_EQ(itself.st_dev, opened.st_dev);
}

// The base stays what its descriptor names: renaming its path away changes nothing beneath it.
TEST_P(OpenBeneath, BaseIsTheDescriptorNotItsPath) {
    fs::rename(base, dir.path() / "moved");
    fs::create_directory_symlink(outside, base);
    dir.write("outside/x.json", "outside");
    EXPECT_EQ(readFile(openBeneath(root, "sub/x.json", BeneathKind::file), 64), "x");
    EXPECT_EQ(errnoOrZero([&] { openBeneath(root, "x.json", BeneathKind::file); }), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, OpenBeneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Walk" : "Kernel";
                         });

// Each folder entered holds a descriptor until the walk ends, so their number is bounded.
TEST(OpenBeneathWalk, DepthIsBounded) {
    forceBeneathWalk(true);
    TempDir dir;
    std::string deepest;
    for (std::size_t i = 0; i <= beneathDepthLimit; ++i) deepest += "d/";
    fs::create_directories(dir.path() / deepest);
    const std::string within = deepest.substr(2);  // beneathDepthLimit folders
    dir.write(within + "f", "f");
    dir.write(deepest + "f", "f");
    const OpenFile root = openFolder(dir.path());
    EXPECT_EQ(readFile(openBeneath(root, within + "f", BeneathKind::file), 8), "f");
    EXPECT_EQ(errnoOrZero([&] { openBeneath(root, deepest + "f", BeneathKind::file); }), ENAMETOOLONG);
    forceBeneathWalk(false);
}

}  // namespace
}  // namespace qivo::platform
