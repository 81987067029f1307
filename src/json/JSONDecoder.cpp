#include "json/JSONDecoder.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/KeyOrder.h"
#include "json/NumberScan.h"
#include "json/ParserBuffers.h"
#include "json/TapeValue.h"

namespace qivo {

namespace {

namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;

[[noreturn]] void fail(simdjson::error_code code) {
    throw JSONParseError(simdjson::error_message(code));
}

[[noreturn]] void tooDeep() {
    throw JSONParseError("JSON nesting is deeper than the limit");
}

template <typename T>
T take(simdjson::simdjson_result<T>&& result) {
    T value;
    if (auto code = std::move(result).get(value)) fail(code);
    return value;
}

// Members are gathered on a per-thread stack and moved into objects of exact size once complete, so
// no container grows by reallocation while the document is read; the on-demand reader gathers array
// elements the same way (the tape knows each array's size). Keys stay views into the parser's string
// buffer, which holds every unescaped text of the document until the call ends; each key is copied
// once, into its final place.
using MemberStack = std::vector<std::pair<std::string_view, AgentJSON>>;
struct TapeField {
    std::string_view key;
    dom::element value;
};
struct Scratch {
    std::vector<AgentJSON> items;
    MemberStack members;
    std::vector<std::uint32_t> order;
    std::vector<TapeField> fields;
};

// Scratch room kept between calls, in elements: enough for wide objects, bounded for hostile ones.
constexpr std::size_t keptScratchElements = 4096;

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Cuts a scratch stack back to where a container began, also when reading it failed.
template <typename Stack>
struct Truncate {
    Stack& stack;
    std::size_t mark;
    ~Truncate() { stack.resize(mark); }
};

// Empties the scratch after a whole document, and gives back room grown past the bound.
struct ScratchLeases {
    json::ScratchLease<std::vector<AgentJSON>> items{scratch().items, keptScratchElements};
    json::ScratchLease<MemberStack> members{scratch().members, keptScratchElements};
    json::ScratchLease<std::vector<std::uint32_t>> order{scratch().order, keptScratchElements};
    json::ScratchLease<std::vector<TapeField>> fields{scratch().fields, keptScratchElements};
};

}  // namespace

// The on-demand reader. Its object builder serves the tape reader too (JSONObject lets the decoder
// place members directly).
struct JSONDecoder::OnDemand {
    // Members are sorted through a permutation of indices, so each one is moved exactly once, straight
    // into its place; of duplicate keys the last one wins.
    [[gnu::noinline]] static AgentJSON finishObject(std::size_t mark) {
        auto& stack = scratch().members;
        auto& order = scratch().order;
        const std::size_t n = stack.size() - mark;
        order.resize(n);
        const bool unique = json::orderByKey(
            n, [&](std::uint32_t i) { return stack[mark + i].first; }, order.data());
        JSONObject members;
        members.members_.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            auto& member = stack[mark + order[k]];
            if (!unique && k + 1 < n && member.first == stack[mark + order[k + 1]].first) continue;
            members.members_.emplace_back(std::string(member.first), std::move(member.second));
        }
        return AgentJSON(std::move(members));
    }

    // The recursive descent. Values go by reference (copying simdjson's iterator structs costs a
    // store-forwarding stall each), and all work that is not descent sits in functions of their own, so
    // the frames of the recursion stay small enough for the deepest nesting allowed, sanitizers
    // included.
    static AgentJSON readValue(od::value& value, std::size_t depth) {
        od::json_type type = take(value.type());
        if (type != od::json_type::array && type != od::json_type::object) return readScalar(value, type);
        if (depth > AgentJSON::maxDepth) tooDeep();
        return type == od::json_type::array ? readArray(value, depth) : readObject(value, depth);
    }

    static AgentJSON readArray(od::value& value, std::size_t depth) {
        auto& stack = scratch().items;
        Truncate<std::vector<AgentJSON>> truncate{stack, stack.size()};
        for (auto element : take(value.get_array())) {
            if (auto code = element.error()) fail(code);
            stack.push_back(readValue(element.value_unsafe(), depth + 1));
        }
        return finishArray(truncate.mark);
    }

    static AgentJSON readObject(od::value& value, std::size_t depth) {
        auto& stack = scratch().members;
        Truncate<MemberStack> truncate{stack, stack.size()};
        for (auto field : take(value.get_object())) {
            if (auto code = field.error()) fail(code);
            od::field& f = field.value_unsafe();
            stack.emplace_back(std::piecewise_construct, std::forward_as_tuple(take(f.unescaped_key())),
                               std::tuple<>());
            std::size_t slot = stack.size() - 1;  // nested objects push past it and pop back
            AgentJSON member = readValue(f.value(), depth + 1);
            stack[slot].second = std::move(member);
        }
        return finishObject(truncate.mark);
    }

    [[gnu::noinline]] static AgentJSON readScalar(od::value& value, od::json_type type) {
        switch (type) {
            case od::json_type::null:
                if (!take(value.is_null())) fail(simdjson::N_ATOM_ERROR);
                return AgentJSON();
            case od::json_type::boolean:
                return AgentJSON(take(value.get_bool()));
            case od::json_type::number:
                return AgentJSON(take(value.get_double()));
            case od::json_type::string:
                return AgentJSON(take(value.get_string()));
            default:
                fail(simdjson::INCORRECT_TYPE);
        }
    }

    [[gnu::noinline]] static AgentJSON finishArray(std::size_t mark) {
        auto& stack = scratch().items;
        return AgentJSON(JSONArray(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(mark)),
                                   std::make_move_iterator(stack.end())));
    }

    // The text is read as the one element of an enclosing array: simdjson's checks of a root scalar
    // are incomplete ("falsex", "\"a\" b" pass, "null " fails), while an element gets every check.
    static AgentJSON readWrapped(od::document& doc) {
        od::array wrapper = take(doc.get_array());
        std::optional<AgentJSON> value;
        for (auto element : wrapper) {
            if (auto code = element.error()) fail(code);
            if (value) fail(simdjson::TAPE_ERROR);
            value = readValue(element.value_unsafe(), 1);
        }
        if (!value) fail(simdjson::EMPTY);
        if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
        return std::move(*value);
    }
};

struct JSONDecoder::Tape {
    // Nesting past the limit: the on-demand reader refuses the text with its own message.
    struct TooDeep {};

    template <typename Read>
    static bool parse(std::string_view json, bool inPlace, bool padded, Read&& read);

    // Each value is built in its place in the tree: a text is copied once, from the tape into its
    // string, and no value is moved after it is made.
    static void readValue(AgentJSON& out, const dom::element& element, std::size_t depth) {
        auto& storage = out.storage_;
        switch (element.type()) {
            case dom::element_type::ARRAY:
                readArray(out, element.get_array().value_unsafe(), depth);
                return;
            case dom::element_type::OBJECT:
                readObject(out, element.get_object().value_unsafe(), depth);
                return;
            case dom::element_type::STRING:
                storage.emplace<std::string>(element.get_string().value_unsafe());
                return;
            case dom::element_type::DOUBLE:
                storage.emplace<double>(element.get_double().value_unsafe());
                return;
            // Integer to double rounds to nearest, as reading the digits as a double does.
            case dom::element_type::INT64:
                storage.emplace<double>(static_cast<double>(element.get_int64().value_unsafe()));
                return;
            case dom::element_type::UINT64:
                storage.emplace<double>(static_cast<double>(element.get_uint64().value_unsafe()));
                return;
            case dom::element_type::BOOL:
                storage.emplace<bool>(element.get_bool().value_unsafe());
                return;
            case dom::element_type::NULL_VALUE:
                return;
        }
    }

    static AgentJSON readValue(const dom::element& element, std::size_t depth) {
        AgentJSON value;
        readValue(value, element, depth);
        return value;
    }

    static void readArray(AgentJSON& out, const dom::array& array, std::size_t depth) {
        if (depth > AgentJSON::maxDepth) throw TooDeep{};
        auto& items = out.storage_.emplace<JSONArray>(json::countOf(array));
        auto item = items.begin();
        for (dom::element element : array) readValue(*item++, element, depth + 1);
    }

    // The members are put in key order first and each value is then built straight into its place.
    // The order of each object sits on a stack of its own, as values nested in it are built while it
    // is walked.
    static void readObject(AgentJSON& out, const dom::object& object, std::size_t depth) {
        if (depth > AgentJSON::maxDepth) throw TooDeep{};
        auto& fields = scratch().fields;
        Truncate<std::vector<TapeField>> fieldsMark{fields, fields.size()};
        const std::size_t mark = fieldsMark.mark, n = json::countOf(object);
        // Filled through a pointer of its own: pushing onto the thread's vector would store its end
        // back at each member.
        fields.resize(mark + n);
        TapeField* slot = fields.data() + mark;
        for (dom::key_value_pair field : object) *slot++ = {field.key, field.value};
        auto& orders = scratch().order;
        Truncate<std::vector<std::uint32_t>> orderMark{orders, orders.size()};
        orders.resize(orderMark.mark + n);
        const bool unique = json::keyOrderMemo().orderByKey(
            depth, n, [&](std::uint32_t i) { return fields[mark + i].key; }, orders.data() + orderMark.mark);
        auto& members = out.storage_.emplace<JSONObject>().members_;
        members.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const TapeField field = fields[mark + orders[orderMark.mark + k]];
            if (!unique && k + 1 < n && field.key == fields[mark + orders[orderMark.mark + k + 1]].key) {
                // A member that a later one replaces still counts for the depth limit.
                (void)readValue(field.value, depth + 1);
                continue;
            }
            readValue(members
                          .emplace_back(std::piecewise_construct, std::forward_as_tuple(field.key),
                                        std::forward_as_tuple())
                          .second,
                      field.value, depth + 1);
        }
    }
};

AgentJSON JSONDecoder::decode(std::string_view json) {
    if (auto value = decodeTape(json)) return std::move(*value);
    return decodeOnDemand(json);
}

static_assert(JSONDecoder::tapePadding >= simdjson::SIMDJSON_PADDING);

// Parses the text into the thread's tape parser and calls read(root) while the parser is held; false
// where the tape may read the text differently from the on-demand reader, or refuses it. A reader in
// place sees numbers only as canonical text or integers, where -0 and 0 are one, and checks no depth
// of its own.
template <typename Read>
bool JSONDecoder::Tape::parse(std::string_view json, bool inPlace, bool padded, Read&& read) {
    // The empty text is refused by the on-demand reader (and its data may be null, which the tape
    // parser would copy from).
    if (json.empty() || (inPlace ? json::hasLongDigitRun(json) : json::mayReadDifferently(json)))
        return false;
    thread_local dom::parser parser;
    json::ParserLease<dom::parser> lease(parser);
    ScratchLeases leases;
    // The tape parser's bound counts only containers that hold something: under a bound one above
    // ours it takes nesting as deep as ours, and one level more where the innermost container is
    // empty, which the tree reader refuses on the way down. Under a bound of ours it takes nothing
    // deeper than ours; a reader in place relies on that.
    const std::size_t tapeDepth = inPlace ? AgentJSON::maxDepth : AgentJSON::maxDepth + 1;
    if (parser.max_depth() != tapeDepth &&
        parser.allocate(std::max(parser.capacity(), json.size()), tapeDepth) != simdjson::SUCCESS) {
        return false;
    }
    dom::element root;
    // Text that can be read past its end needs no padded copy.
    if (parser.parse(json.data(), json.size(), !padded).get(root) != simdjson::SUCCESS) return false;
    if constexpr (std::is_invocable_v<Read&, const dom::element&, const dom::parser&>) {
        return read(root, parser);
    } else {
        return read(root);
    }
}

std::optional<AgentJSON> JSONDecoder::decodeTape(std::string_view json) {
    std::optional<AgentJSON> value;
    Tape::parse(json, false, false, [&value](const dom::element& root) {
        try {
            value.emplace();
            Tape::readValue(*value, root, 1);
            return true;
        } catch (const Tape::TooDeep&) {
            value.reset();
            return false;
        }
    });
    return value;
}

bool JSONDecoder::readTape(std::string_view json, const std::function<void(const TapeValue&)>& read,
                           bool padded) {
    return Tape::parse(json, true, padded, [&read](const dom::element& root) {
        read(TapeValue(root));
        return true;
    });
}

bool JSONDecoder::readTapeIndexed(std::string_view json, const IndexedRead& read, bool padded) {
    return Tape::parse(json, true, padded, [&read](const dom::element& root, const dom::parser& parser) {
        const simdjson::internal::dom_parser_implementation& stage = *parser.implementation;
        read(TapeValue(root), {stage.structural_indexes.get(), stage.n_structural_indexes});
        return true;
    });
}

AgentJSON JSONDecoder::decodeOnDemand(std::string_view json) {
    thread_local od::parser parser;
    json::ParserLease<od::parser> lease(parser);
    ScratchLeases leases;
    // The parser's own depth bound must stay above ours (plus the enclosing array), which is checked
    // before each descent.
    constexpr std::size_t parserDepth = AgentJSON::maxDepth + 4;
    if (parser.max_depth() < parserDepth) {
        if (auto code = parser.allocate(std::max<std::size_t>(json.size() + 2, 4096), parserDepth))
            fail(code);
    }
    simdjson::padded_string wrapped(json.size() + 2);
    wrapped.data()[0] = '[';
    if (!json.empty()) std::memcpy(wrapped.data() + 1, json.data(), json.size());
    wrapped.data()[json.size() + 1] = ']';
    od::document doc = take(parser.iterate(wrapped));
    return OnDemand::readWrapped(doc);
}

std::string_view JSONDecoder::tapeKernel() {
    return simdjson::get_active_implementation()->name();
}

AgentJSON TapeValue::value() const {
    // The tape was parsed under a depth bound of ours, so no value of it is too deep for the reader.
    return present_ ? JSONDecoder::Tape::readValue(element_, 1) : AgentJSON();
}

AgentJSON AgentJSON::decode(std::string_view json) {
    return JSONDecoder::decode(json);
}

}  // namespace qivo
