// OneMeetingLibrary: a library folder under /tmp holding one meeting ("Fuzzed", project folder "r")
// whose accepted transcript is the stored `Library/<ID>/t.json`, rewritten for every input.
// Thread rules: made once per fuzz process and used by its one thread.
// Failures: fuzz::require ends the run when the folder cannot be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "json/AgentJSON.h"

namespace qivo::fuzz {

struct OneMeetingLibrary {
    static constexpr std::string_view meeting = "0A1B2C3D-0000-4000-8000-00000000000A";

    // pattern: the mkdtemp pattern, "/tmp/qivo-fuzz-NAME-XXXXXX".
    explicit OneMeetingLibrary(std::string pattern) {
        const char* made = ::mkdtemp(pattern.data());
        require(made != nullptr);
        support = std::filesystem::path(made) / "support";
        std::filesystem::create_directories(support / "Library" / std::string(meeting));
        std::filesystem::create_directories(support / "Recordings" / "r");
        const AgentJSON location = AgentJSON::object({{"base", "library"}, {"path", "t.json"}});
        const AgentJSON artifact = AgentJSON::object(
            {{"role", "transcript"}, {"revision", 1}, {"location", location}, {"status", "ready"}});
        const AgentJSON recording = AgentJSON::object({{"id", meeting},
                                                       {"title", "Fuzzed"},
                                                       {"project", "r"},
                                                       {"fileName", "r.m4a"},
                                                       {"acceptedRevision", 1},
                                                       {"artifacts", AgentJSON::array({artifact})}});
        write(support / "library.json",
              AgentJSON::object({{"version", 4}, {"recordings", AgentJSON::array({recording})}}).text());
    }

    static void write(const std::filesystem::path& file, std::string_view bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void transcript(std::string_view bytes) const {
        write(support / "Library" / std::string(meeting) / "t.json", bytes);
    }

    std::filesystem::path support;
};

}  // namespace qivo::fuzz
