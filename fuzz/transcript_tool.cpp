// qivo_get_transcript end to end over a fuzzed accepted transcript file: a first byte chooses the
// interval, the page sizes and whether the meeting has a speakers file; the rest is the file. The
// tool reads it in both formats, following its own cursors to the end. The only failures are those
// of a file that is not a transcript ("unsupported_format", or the parse error itself); a readable one
// reads to the end in either format: segment rows come in document order, each segment's parts in
// order and joined back to its text; text pages follow on from each other, join back to the text one
// large page gives, end where the next begins mid-line or not, and only the last is complete.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "OneMeetingLibrary.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "service/AgentService.h"

namespace {

namespace fs = std::filesystem;
using qivo::AgentJSON;
using qivo::JSONObject;
using qivo::fuzz::require;

constexpr std::string_view meeting = qivo::fuzz::OneMeetingLibrary::meeting;

// The one-meeting library, with the voice names the transcript tool reads beside it.
struct Library : qivo::fuzz::OneMeetingLibrary {
    Library() : OneMeetingLibrary("/tmp/qivo-fuzz-transcript-XXXXXX") {}
    void speakers(bool present) const {
        const fs::path file = support / "Recordings" / "r" / "r.speakers.json";
        if (present) {
            write(file,
                  R"({"speakers":{"remote.1":{"name":"Ann"},"remote.2":{"name":"Ann"},"me":{"name":"Me"}}})");
        } else {
            fs::remove(file);
        }
    }
};

const Library& library() {
    static const Library made;
    return made;
}

AgentJSON call(qivo::AgentService& service, JSONObject arguments) {
    arguments.set("meeting_id", meeting);
    return service.call("qivo_get_transcript", AgentJSON(std::move(arguments)), {});
}

void readSegments(qivo::AgentService& service, const JSONObject& base, double limit) {
    JSONObject arguments = base;
    arguments.set("limit", limit);
    AgentJSON page = call(service, arguments);
    const AgentJSON total = page["total"];
    std::optional<std::int64_t> index;
    std::int64_t part = 0;
    std::size_t rows = 0;
    for (;;) {
        require(page["total"] == total && page["meeting_id"] == AgentJSON(meeting));
        for (const AgentJSON& row : *page["items"].array()) {
            ++rows;
            const std::optional<std::int64_t> rowIndex = row["segment_index"].int64();
            const std::optional<std::int64_t> rowPart = row["part"].int64();
            require(rowIndex && rowPart && row["text"].string() != nullptr &&
                    !row.object()->contains("words"));
            // Parts of one segment follow each other from 0; segments come in document order.
            if (index && *rowIndex == *index) {
                require(*rowPart == ++part);
            } else {
                require((!index || *rowIndex > *index) && *rowPart == 0);
                index = rowIndex;
                part = 0;
            }
        }
        if (page["next_cursor"].isNull()) break;
        arguments.set("cursor", page["next_cursor"]);
        page = call(service, arguments);
    }
    require(total == AgentJSON(rows));
}

void readText(qivo::AgentService& service, const JSONObject& base, double budget) {
    JSONObject arguments = base;
    arguments.set("format", "text");
    arguments.set("max_chars", budget);
    AgentJSON page = call(service, arguments);
    const AgentJSON total = page["total_chars"];
    std::string whole;
    std::int64_t offset = 0;
    bool endedMidLine = false;
    for (;;) {
        require(page["offset"] == AgentJSON(offset) && page["total_chars"] == total);
        require(page["starts_mid_line"] == AgentJSON(endedMidLine));
        const std::int64_t chars = *page["chars"].int64();
        require(chars <= budget && (chars > 0 || *total.int64() == 0));
        whole += *page["text"].string();
        offset += chars;
        const bool complete = page["complete"] == AgentJSON(true);
        require(complete == (offset == *total.int64()) && complete == page["next_cursor"].isNull());
        require(page["snapshot_id"].isNull() == (complete && page["offset"] == AgentJSON(0)));
        if (complete) {
            require(page["ends_mid_line"] == AgentJSON(false));
            break;
        }
        endedMidLine = page["ends_mid_line"] == AgentJSON(true);
        arguments.set("cursor", page["next_cursor"]);
        page = call(service, arguments);
    }
    // The same text in one page.
    if (*total.int64() <= 250000) {
        arguments.erase("cursor");
        arguments.set("max_chars", 250000);
        const AgentJSON one = call(service, arguments);
        require(*one["text"].string() == whole && one["complete"] == AgentJSON(true));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Library& files = library();
    files.transcript(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    files.speakers((data[0] & 1) != 0);
    JSONObject base;
    if ((data[0] & 2) != 0) base.set("from_seconds", 1.5);
    if ((data[0] & 4) != 0) base.set("to_seconds", 30);
    qivo::AgentService service(qivo::LocalLibrary(files.support, std::nullopt, {}, {}));
    try {
        readSegments(service, base, 1 + (data[0] >> 3) % 7);
        readText(service, base, (data[0] & 0x80) != 0 ? 1000 : 1500);
    } catch (const qivo::AgentFailure& failure) {
        require(failure.code() == "unsupported_format" && failure.message() == "Unsupported transcript");
    } catch (const qivo::JSONParseError&) {
        // A file that is not JSON is not a transcript; the adapter reports it as unavailable.
    }
    return 0;
}
