#include "json/AgentJSON.h"

#include <algorithm>
#include <cmath>

#include "json/AgentFailure.h"
#include "json/UUID.h"
#include "platform/NFC.h"

namespace qivo {

// ---- JSONObject ----

namespace {

// Byte order of keys; keys mostly differ in their first byte, which settles the comparison without a
// call.
struct KeyLess {
    bool operator()(const JSONObject::Member& m, std::string_view key) const {
        const std::string& own = m.first;
        if (!own.empty() && !key.empty() && own[0] != key[0]) {
            return static_cast<unsigned char>(own[0]) < static_cast<unsigned char>(key[0]);
        }
        return std::string_view(own) < key;
    }
};

}  // namespace

const AgentJSON* JSONObject::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

AgentJSON* JSONObject::find(std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

AgentJSON& JSONObject::operator[](std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->first == key) return it->second;
    return members_.emplace(it, std::string(key), AgentJSON())->second;
}

void JSONObject::set(std::string key, AgentJSON value) {
    // Values built in code mostly add their keys in order: appending needs no search.
    if (members_.empty() || members_.back().first < key) {
        members_.emplace_back(std::move(key), std::move(value));
        return;
    }
    auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        members_.emplace(it, std::move(key), std::move(value));
    }
}

bool JSONObject::erase(std::string_view key) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it == members_.end() || it->first != key) return false;
    members_.erase(it);
    return true;
}

void JSONObject::normalize() {
    auto byKey = [](const Member& a, const Member& b) { return a.first < b.first; };
    auto strictlyOrdered = [](const Member& a, const Member& b) { return a.first >= b.first; };
    // Documents written with sorted keys need no sort; check first.
    if (std::adjacent_find(members_.begin(), members_.end(), strictlyOrdered) == members_.end()) return;
    std::stable_sort(members_.begin(), members_.end(), byKey);
    // Keep the last of equal keys, as a reader that assigns member by member would.
    auto out = members_.begin();
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        auto next = std::next(it);
        if (next != members_.end() && next->first == it->first) continue;
        if (out != it) *out = std::move(*it);
        ++out;
    }
    members_.erase(out, members_.end());
}

bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.members_.size() != b.members_.size()) return false;
    for (std::size_t i = 0; i < a.members_.size(); ++i) {
        if (a.members_[i].first != b.members_[i].first) return false;
        if (!(a.members_[i].second == b.members_[i].second)) return false;
    }
    return true;
}

// ---- AgentJSON ----

// Only the work list of a tree too deep for recursion allocates; a process that cannot allocate while
// freeing has no better way out than the end std::terminate gives it.
// NOLINTNEXTLINE(bugprone-exception-escape)
void AgentJSON::releaseContainer() {
    // Ordinary nesting is torn down by plain recursion; past a fixed depth the rest of the tree moves
    // into a work list, so no value is too deep to destroy.
    constexpr int recursionLimit = 256;
    thread_local int depth = 0;
    if (depth < recursionLimit) {
        ++depth;
        storage_ = std::monostate{};
        --depth;
        return;
    }
    std::vector<AgentJSON> pending;
    auto takeChildren = [&pending](AgentJSON& v) {
        if (auto* arr = std::get_if<JSONArray>(&v.storage_)) {
            for (auto& child : *arr) {
                if (child.kind() >= Kind::array) pending.push_back(std::move(child));
            }
        } else if (auto* obj = std::get_if<JSONObject>(&v.storage_)) {
            for (auto& member : obj->members_) {
                if (member.second.kind() >= Kind::array) pending.push_back(std::move(member.second));
            }
        }
    };
    takeChildren(*this);
    while (!pending.empty()) {
        AgentJSON v = std::move(pending.back());
        pending.pop_back();
        takeChildren(v);
        // Every nested container of v was moved out, so this destroys one level only.
        v.storage_ = std::monostate{};
    }
}

std::optional<bool> AgentJSON::boolean() const noexcept {
    if (auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<double> AgentJSON::number() const noexcept {
    if (auto* d = std::get_if<double>(&storage_)) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> AgentJSON::int64() const noexcept {
    auto* d = std::get_if<double>(&storage_);
    if (d == nullptr || !std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(*d > -limit && *d < limit)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

const AgentJSON& AgentJSON::operator[](std::string_view key) const noexcept {
    static const AgentJSON null;
    if (auto* o = object()) {
        if (auto* v = o->find(key)) return *v;
    }
    return null;
}

const std::string& AgentJSON::requiringString(std::string_view key) const {
    if (auto* o = object()) {
        if (auto* v = o->find(key)) {
            if (auto* s = v->string(); s != nullptr && !s->empty()) return *s;
        }
    }
    throw invalidArguments("Required string: " + std::string(key));
}

std::string AgentJSON::requiringID(std::string_view key) const {
    auto id = canonicalUUID(requiringString(key));
    if (!id) throw invalidArguments("Invalid UUID: " + std::string(key));
    return *id;
}

bool operator==(const AgentJSON& a, const AgentJSON& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case AgentJSON::Kind::null:
            return true;
        case AgentJSON::Kind::boolean:
            return std::get<bool>(a.storage_) == std::get<bool>(b.storage_);
        case AgentJSON::Kind::number:
            return std::get<double>(a.storage_) == std::get<double>(b.storage_);
        case AgentJSON::Kind::string:
            return canonicallyEquivalent(std::get<std::string>(a.storage_),
                                         std::get<std::string>(b.storage_));
        case AgentJSON::Kind::array:
            return std::get<JSONArray>(a.storage_) == std::get<JSONArray>(b.storage_);
        case AgentJSON::Kind::object:
            return std::get<JSONObject>(a.storage_) == std::get<JSONObject>(b.storage_);
    }
    return false;
}

}  // namespace qivo
