#include "library/TranscriptReader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include "json/AgentFailure.h"
#include "library/RegistryCache.h"

namespace qivo {

namespace dom = simdjson::dom;

namespace {

// The bytes are parsed as the one element of an enclosing array, as the tree reader does, so both
// see the same root and the same nesting: the tree allows maxDepth levels inside the array.
constexpr std::size_t parserDepth = AgentJSON::maxDepth + 1;
constexpr std::size_t back = 1 + simdjson::SIMDJSON_PADDING;
// Below this a second thread costs more than it saves.
constexpr std::size_t concurrentDigestBytes = 256 << 10;

// The element as an array or an object, whose type the caller has checked.
dom::array arrayOf(dom::element element) {
    dom::array array;
    if (element.get(array) != simdjson::SUCCESS) return {};
    return array;
}
dom::object objectOf(dom::element element) {
    dom::object object;
    if (element.get(object) != simdjson::SUCCESS) return {};
    return object;
}

AgentFailure unsupported() {
    return AgentFailure("unsupported_format", "Unsupported transcript");
}

// The last member under key, as the tree keeps it.
std::optional<dom::element> lastMember(dom::object object, std::string_view key) {
    std::optional<dom::element> found;
    for (dom::key_value_pair field : object) {
        if (field.key == key) found = field.value;
    }
    return found;
}

double numberOf(dom::element element) {
    switch (element.type()) {
        case dom::element_type::INT64:
            return static_cast<double>(element.get_int64().value_unsafe());
        case dom::element_type::UINT64:
            return static_cast<double>(element.get_uint64().value_unsafe());
        default:
            return element.get_double().value_unsafe();
    }
}

AgentJSON valueOf(dom::element element) {
    switch (element.type()) {
        case dom::element_type::ARRAY: {
            const dom::array items = arrayOf(element);
            JSONArray array;
            array.reserve(items.size());
            for (dom::element item : items) array.push_back(valueOf(item));
            return array;
        }
        case dom::element_type::OBJECT: {
            JSONObject object;
            // set replaces an earlier member of the same key: the last one wins.
            for (dom::key_value_pair field : objectOf(element)) {
                object.set(std::string(field.key), valueOf(field.value));
            }
            return object;
        }
        case dom::element_type::STRING:
            return AgentJSON(element.get_string().value_unsafe());
        case dom::element_type::BOOL:
            return AgentJSON(element.get_bool().value_unsafe());
        case dom::element_type::NULL_VALUE:
            return AgentJSON();
        default:
            return AgentJSON(numberOf(element));
    }
}

bool isOne(double number) {
    return number == 1.0;
}

}  // namespace

// ---- TranscriptDocument ----

void TranscriptDocument::clear() {
    bytes_ = {};
    size_ = 0;
    items_ = {};
    cursorIndex_ = 0;
    tree_ = AgentJSON();
    revision_.reset();
    parsed_ = false;
}

dom::element TranscriptDocument::element(std::size_t i) const {
    if (i < cursorIndex_) {
        cursor_ = items_.begin();
        cursorIndex_ = 0;
    }
    for (; cursorIndex_ < i; ++cursorIndex_) ++cursor_;
    return *cursor_;
}

TranscriptDocument::Segment TranscriptDocument::operator[](std::size_t i) const {
    Segment segment;
    if (!tree_.isNull()) {
        const AgentJSON& item = treeSegment(i);
        if (const std::string* text = item["text"].string()) {
            segment.text = *text;
            segment.hasText = true;
        }
        if (const std::string* speaker = item["speaker"].string()) {
            segment.speaker = *speaker;
            segment.hasSpeaker = true;
        }
        return segment;
    }
    const dom::element item = element(i);
    if (!item.is_object()) return segment;
    std::optional<dom::element> text;
    std::optional<dom::element> speaker;
    // The last member of a key counts, as in the tree.
    for (dom::key_value_pair field : objectOf(item)) {
        if (field.key == "text") {
            text = field.value;
        } else if (field.key == "speaker") {
            speaker = field.value;
        }
    }
    if (text && text->is_string()) {
        segment.text = text->get_string().value_unsafe();
        segment.hasText = true;
    }
    if (speaker && speaker->is_string()) {
        segment.speaker = speaker->get_string().value_unsafe();
        segment.hasSpeaker = true;
    }
    return segment;
}

AgentJSON TranscriptDocument::member(std::size_t i, std::string_view key) const {
    if (!tree_.isNull()) return treeSegment(i)[key];
    const dom::element item = element(i);
    if (!item.is_object()) return {};
    std::optional<dom::element> found = lastMember(objectOf(item), key);
    return found ? valueOf(*found) : AgentJSON();
}

void TranscriptDocument::members(std::size_t i, std::span<const std::string_view> keys,
                                 std::span<AgentJSON> values) const {
    for (AgentJSON& value : values) value = AgentJSON();
    if (!tree_.isNull()) {
        const AgentJSON& segment = treeSegment(i);
        for (std::size_t k = 0; k < keys.size(); ++k) values[k] = segment[keys[k]];
        return;
    }
    const dom::element item = element(i);
    if (!item.is_object()) return;
    // Later members overwrite earlier ones: the last one wins, as in the tree.
    for (dom::key_value_pair field : objectOf(item)) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (field.key == keys[k]) values[k] = valueOf(field.value);
        }
    }
}

AgentJSON TranscriptDocument::withoutWords(std::size_t i) const {
    if (!tree_.isNull()) {
        AgentJSON segment = treeSegment(i);
        if (JSONObject* fields = segment.object()) fields->erase("words");
        return segment;
    }
    return segmentWithoutWords(element(i));
}

AgentJSON segmentWithoutWords(dom::element segment) {
    if (!segment.is_object()) return valueOf(segment);
    // The word arrays are most of a transcript's bytes: they are never built. Room is made for the
    // members a caller adds to a segment row (its resolved speaker and place).
    const dom::object fields = objectOf(segment);
    JSONObject object;
    object.reserve(fields.size() + 8);
    for (dom::key_value_pair field : fields) {
        if (field.key != "words") object.set(std::string(field.key), valueOf(field.value));
    }
    return object;
}

const std::string& TranscriptDocument::revision() const {
    if (!revision_) revision_ = hash(bytes_);
    return *revision_;
}

// ---- TranscriptReader ----

namespace {

// Parsers kept for later readers: no more than there are threads to use them, and none grown for a
// document larger than this (its memory goes back to the system).
constexpr std::size_t keptParsers = 64;
constexpr std::size_t keptCapacity = std::size_t{16} << 20;

}  // namespace

TranscriptReader::Parsing::Parsing() : buffer(1, back) {}

platform::KeptObjects<TranscriptReader::Parsing>& TranscriptReader::kept() {
    static platform::KeptObjects<Parsing> parsings(keptParsers);
    return parsings;
}

TranscriptReader::TranscriptReader(const LocalLibrary& library)
    : library_(library), parsing_(kept().borrow()) {}

TranscriptReader::~TranscriptReader() {
    if (parsing_->parser.capacity() <= keptCapacity) kept().giveBack(std::move(parsing_));
}

const TranscriptDocument& TranscriptReader::read(const AgentJSON& meeting) {
    return read(meeting, Digest::none, {}, true);
}

const TranscriptDocument& TranscriptReader::readUnguarded(const AgentJSON& meeting) {
    return read(meeting, Digest::none, {}, false);
}

const TranscriptDocument& TranscriptReader::readWithRevision(const AgentJSON& meeting,
                                                             std::string_view accepted) {
    return read(meeting, Digest::alongside, accepted, true);
}

const TranscriptDocument& TranscriptReader::read(const AgentJSON& meeting, Digest digest,
                                                 std::string_view accepted, bool guarded) {
    document_.clear();
    // Read errors stay what they are: the caller reports them as unavailable local data.
    document_.bytes_ = platform::readFile(library_.openArtifact(meeting, "transcript"),
                                          LocalLibrary::documentLimit, parsing_->buffer);
    // A meeting without a usable id fails here, before the parse, as the tree reader fails.
    static_cast<void>(meeting.requiringID("id"));
    if (!accepted.empty()) {
        if (document_.revision() != accepted) parse();
    } else if (digest == Digest::alongside && document_.bytes_.size() >= concurrentDigestBytes) {
        // The parse only writes around the bytes, never into them. The future's end waits for the
        // thread, also when the parse throws.
        std::future<std::string> digested =
            std::async(std::launch::async, [bytes = document_.bytes_] { return hash(bytes); });
        parse();
        document_.revision_ = digested.get();
    } else {
        parse();
    }
    // Read after the document, so that an acceptance in between is seen.
    if (guarded) guard(*library_.registry(), meeting);
    return document_;
}

const TranscriptDocument& TranscriptReader::parse() {
    if (!document_.parsed_) {
        if (!parseFast()) parseTree();
        document_.parsed_ = true;
    }
    return document_;
}

bool TranscriptReader::parseFast() {
    const std::size_t length = document_.bytes_.size() + 2;
    char* data = parsing_->buffer.data();
    simdjson::dom::parser& parser = parsing_->parser;
    data[0] = '[';
    data[length - 1] = ']';
    std::memset(data + length, 0, simdjson::SIMDJSON_PADDING);
    if (parser.capacity() < length || parser.max_depth() != parserDepth) {
        if (parser.allocate(std::max(length, parser.capacity()), parserDepth) != simdjson::SUCCESS) {
            return false;
        }
    }
    dom::element root;
    if (parser.parse(data, length, false).get(root) != simdjson::SUCCESS) return false;
    const dom::array wrapper = arrayOf(root);
    if (wrapper.size() != 1) return false;

    const dom::element top = *wrapper.begin();
    if (!top.is_object()) throw unsupported();
    const dom::object object = objectOf(top);
    const std::optional<dom::element> version = lastMember(object, "schemaVersion");
    const std::optional<dom::element> segments = lastMember(object, "segments");
    if (!version || !version->is_number() || !isOne(numberOf(*version)) || !segments ||
        !segments->is_array()) {
        throw unsupported();
    }

    document_.items_ = arrayOf(*segments);
    document_.size_ = document_.items_.size();
    document_.cursor_ = document_.items_.begin();
    document_.cursorIndex_ = 0;
    return true;
}

void TranscriptReader::parseTree() {
    // The parser refuses a few documents that the tree accepts (integers beyond 64 bits); the tree
    // decides, with its own error for a document it refuses too.
    document_.tree_ = AgentJSON::decode(document_.bytes_);
    const AgentJSON& tree = document_.tree_;
    const JSONArray* segments = tree["segments"].array();
    if (tree.object() == nullptr || tree["schemaVersion"].int64() != 1 || segments == nullptr) {
        document_.tree_ = AgentJSON();
        throw unsupported();
    }
    document_.size_ = segments->size();
}

void TranscriptReader::guard(const RegistrySnapshot& now, const AgentJSON& meeting) {
    const AgentJSON* fresh = LocalLibrary::find(now, meeting.requiringID("id"));
    if (fresh == nullptr) throw AgentFailure("not_found", "Meeting unavailable in this connection");
    if ((*fresh)["acceptedRevision"] != meeting["acceptedRevision"]) {
        throw AgentFailure("snapshot_changed", "Accepted transcript changed; retry");
    }
}

}  // namespace qivo
