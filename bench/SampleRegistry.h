// A deterministic, realistic recordings registry for the benchmarks: accepted meetings with titles,
// participants, folders, artifacts and a root identity, about 0.6 KB per entry.
#pragma once

#include <cstdio>
#include <string>

#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"

namespace qivo::bench {

inline std::string sampleUUID(unsigned n) {
    return qivo::test::numberedUUID(n, n * 7919u);
}

// The root identity the entries were written under (write it with LibraryBuilder::rootIdentity).
inline std::string sampleRootID() {
    return sampleUUID(0xA0DE);
}

// The registry text of count meetings, meeting i having the id sampleUUID(i + 1).
inline std::string sampleRegistry(unsigned count) {
    JSONArray entries;
    for (unsigned i = 0; i < count; ++i) {
        char created[32];
        std::snprintf(created, sizeof created, "2024-%02u-%02uT%02u:%02u:00Z", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60);
        AgentJSON entry = test::LibraryBuilder::entry({
            .id = sampleUUID(i + 1),
            .title = "Weekly product sync #" + std::to_string(i),
            .createdAt = created,
            .projectID = sampleUUID(0xF000 + i % 8),
            .project = "2024/meeting-" + std::to_string(i),
            .fileName = "recording.m4a",
            .rootID = sampleRootID(),
            .acceptedRevision = 2,
        });
        JSONObject& fields = *entry.object();
        fields.set("durationSeconds", 1800.5 + i);
        fields.set("state", "ready");
        fields.set("folderID", sampleUUID(0xE000 + i % 5));
        fields.set("details", "Agenda: roadmap, hiring, the launch plan and open questions.");
        fields.set("participants",
                   AgentJSON::array({AgentJSON::object({{"name", "Ann"}, {"email", "a@x.io"}}),
                                     AgentJSON::object({{"name", "Bob"}})}));
        fields.set("artifacts",
                   AgentJSON::array(
                       {AgentJSON::object(
                            {{"role", "transcript"},
                             {"revision", 2},
                             {"status", "ready"},
                             {"location", AgentJSON::object({{"base", "library"}, {"path", "r2.json"}})}}),
                        AgentJSON::object({{"role", "summary"}, {"status", "ready"}})}));
        entries.push_back(std::move(entry));
    }
    return AgentJSON::object({{"version", 4}, {"recordings", std::move(entries)}}).text();
}

}  // namespace qivo::bench
