// Runs a fuzz target once on every file of the folders (or files) named on the command line, so the
// seed corpus and the reproducers kept beside it are regression tests in builds without libFuzzer.
// Each input is copied into a buffer of exactly its size, as libFuzzer does, so a sanitizer sees
// any read past its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& path) {
    if (!fs::is_directory(path)) return {path};
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    // A fixed order, so a failure names the same input on every machine.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// Sized once, so the buffer holds the input and nothing after it.
bool readAll(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return false;
    bytes.resize(static_cast<std::size_t>(size));
    std::ifstream file(path, std::ios::binary);
    return file && file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)) &&
           file.peek() == std::ifstream::traits_type::eof();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> more = inputsOf(argv[i]);
        inputs.insert(inputs.end(), more.begin(), more.end());
    }
    // An empty or missing corpus would otherwise pass without testing anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs given\n");
        return 1;
    }
    for (const fs::path& input : inputs) {
        std::vector<std::uint8_t> bytes;
        if (!readAll(input, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        // Named before the run: when the target traps, the last line names the input.
        std::fprintf(stderr, "running %s (%zu bytes)\n", input.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs passed\n", inputs.size());
    return 0;
}
