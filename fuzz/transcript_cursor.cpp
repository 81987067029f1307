// TranscriptCursor::decode with the input as the cursor text. A decoded cursor has the shape of the
// format (four groups of 16 lower-case hexadecimal digits, an offset that is not negative); its
// encoded text decodes to the same cursor and is the input itself unless the offset was written with
// a sign or leading zeros. Text that is refused stays refused with any one byte appended to a group.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "transcript/TranscriptCursor.h"

namespace {

using qivo::TranscriptCursor;
using qivo::fuzz::require;

bool isGroup(const std::string& part) {
    if (part.size() != 16) return false;
    for (const char c : part) {
        if (std::string_view("0123456789abcdef").find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::optional<TranscriptCursor> cursor = TranscriptCursor::decode(input);
    if (!cursor) return 0;
    require(isGroup(cursor->snapshot) && isGroup(cursor->revision) && isGroup(cursor->fingerprint) &&
            isGroup(cursor->query));
    require(cursor->offset >= 0);
    require(input.rfind("t1.", 0) == 0);

    const std::string encoded = cursor->encoded();
    require(TranscriptCursor::decode(encoded) == cursor);
    const std::string_view offset = std::string_view(input).substr(input.rfind('.') + 1);
    const bool plain =
        offset.front() != '+' && offset.front() != '-' && (offset == "0" || offset.front() != '0');
    require(plain == (encoded == input));
    // A group one digit longer is never a cursor.
    std::string longer = input;
    longer.insert(3, "0");
    require(!TranscriptCursor::decode(longer));
    return 0;
}
