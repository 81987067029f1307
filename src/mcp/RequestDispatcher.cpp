#include "mcp/RequestDispatcher.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/Memory.h"

namespace qivo::mcp {

namespace {

// Longer names are no tool's; they share the kind of their method.
constexpr std::size_t maxKindNameBytes = 64;
// While it is built, an answer costs about twice its size: the result's value and text, then the
// answer, which holds the text twice.
constexpr std::size_t buildingFactor = 2;

}  // namespace

std::string RequestDispatcher::kindOf(const Message& request) {
    if (request.method == "tools/call") {
        const std::string* name = request.params["name"].string();
        if (name != nullptr && name->size() <= maxKindNameBytes) return *name;
    }
    return request.method.size() <= maxKindNameBytes ? request.method : std::string();
}

// The executor has no bound of its own: the dispatcher's is the bound, and a call that has just
// ended still counts for the executor while it starts the next.
RequestDispatcher::RequestDispatcher(Limits limits)
    : limits_(limits), executor_({.maxCalls = std::numeric_limits<std::size_t>::max()}) {}

RequestDispatcher::~RequestDispatcher() {
    close();
    cancelAll();
    probeTimer_ = {};
}

RequestDispatcher::Kind& RequestDispatcher::kindNamed(const std::string& name) {
    if (auto found = kinds_.find(name); found != kinds_.end()) return found->second;
    if (kinds_.size() >= maxKinds) return kinds_[std::string()];
    return kinds_[name];
}

// Whether anything at all may start: a free thread, and answers within the budget; one answer too
// large for the budget goes when nothing else is built or waits.
bool RequestDispatcher::mayStartAny() const {
    if (running_ >= limits_.maxRunning) return false;
    return pending_ + reserved_ < limits_.answerBudgetBytes || (running_ == 0 && pending_ == 0);
}

bool RequestDispatcher::mayStart(const Kind& kind) const {
    if (!kind.answerBytes) return kind.probes < limits_.unknownKindCalls;
    return pending_ + reserved_ + buildingFactor * *kind.answerBytes <= limits_.answerBudgetBytes ||
           (running_ == 0 && pending_ == 0);
}

RequestDispatcher::Admission RequestDispatcher::submit(Request request) {
    std::lock_guard lock(mutex_);
    if (closed_) return Admission::refused;
    Kind& kind = kindNamed(request.kind);
    // Whatever could start has started, so a kind with a queue cannot start either.
    const bool startsNow = mayStartAny() && kind.queue.empty() && mayStart(kind);
    const std::size_t bytes = request.bytes + queuedRequestOverhead;
    if (!startsNow && (limits_.maxQueuedBytes == 0 ||
                       (queuedCount_ > 0 && queuedBytes_ + bytes > limits_.maxQueuedBytes))) {
        return Admission::refused;
    }
    const CallIt call = calls_.emplace(calls_.end());
    call->arrival = arrivals_++;
    call->id = std::move(request.id);
    call->kind = &kind;
    call->bytes = bytes;
    call->work = std::move(request.work);
    if (call->id) byId_.emplace(*call->id, call);
    if (startsNow && begin(call)) return Admission::started;
    if (limits_.maxQueuedBytes == 0) {
        forget(call);
        return Admission::refused;
    }
    call->place = kind.queue.insert(kind.queue.end(), call);
    ++queuedCount_;
    queuedBytes_ += bytes;
    return Admission::queued;
}

// Under the lock: the call counts as running, and holds back what its kind's answers cost.
void RequestDispatcher::admit(CallIt call) {
    Kind& kind = *call->kind;
    call->running = true;
    call->stop = std::stop_source();
    call->reserved = buildingFactor * kind.answerBytes.value_or(0);
    ++running_;
    reserved_ += call->reserved;
    if (kind.answerBytes) return;
    ++kind.probes;
    call->probe = probes_.emplace(Clock::now() + limits_.probeWait, call);
    if (!probeTimer_.joinable()) {
        probeTimer_ = std::jthread([this](std::stop_token stop) { watchProbes(std::move(stop)); });
    }
    probesChanged_.notify_all();
}

// Under the lock: the call no longer runs (it has ended, or never began).
void RequestDispatcher::release(CallIt call) {
    call->running = false;
    --running_;
    reserved_ -= call->reserved;
    call->reserved = 0;
    if (call->probe) {
        probes_.erase(*call->probe);
        call->probe.reset();
        --call->kind->probes;
    }
}

// Under the lock. False when no thread could be started for it: it stays in the queue, and the next
// call to end takes it.
bool RequestDispatcher::begin(CallIt call) {
    admit(call);
    if (executor_.submit([this, call](std::stop_token) { run(call); }, call->stop)) return true;
    release(call);
    return false;
}

// Under the lock: the kind of the earliest waiting request that may start now, if any.
RequestDispatcher::Kind* RequestDispatcher::nextReady() {
    if (!mayStartAny()) return nullptr;
    Kind* next = nullptr;
    for (auto& [name, kind] : kinds_) {
        if (kind.queue.empty() || !mayStart(kind)) continue;
        if (next == nullptr || kind.queue.front()->arrival < next->queue.front()->arrival) next = &kind;
    }
    return next;
}

RequestDispatcher::CallIt RequestDispatcher::dequeue(Kind& kind) {
    const CallIt call = kind.queue.front();
    kind.queue.pop_front();
    --queuedCount_;
    queuedBytes_ -= call->bytes;
    room_.notify_all();
    return call;
}

// Under the lock: starts waiting requests on threads of their own while any may start.
void RequestDispatcher::startReady() {
    while (Kind* kind = nextReady()) {
        if (!begin(kind->queue.front())) return;
        dequeue(*kind);
    }
}

// Runs the call, then on the same thread the next that may start: a thread that ends as the next
// call begins would leave one idle thread behind for every call.
void RequestDispatcher::run(CallIt call) {
    for (;;) {
        std::optional<Answer> answer;
        try {
            const std::stop_token stop = call->stop.get_token();
            if (!stop.stop_requested()) answer = call->work(stop);
        } catch (...) {
        }
        bool deliver;
        {
            std::lock_guard lock(mutex_);
            deliver = settle(call, answer);
        }
        // Still counted as running while it hands its answer on, so that the threads of calls that
        // wait for the output stay within the bound too.
        if (deliver) answer->deliver();
        const bool large = answer && answer->bytes >= releaseAfterBytes;
        answer.reset();
        std::optional<CallIt> next;
        {
            std::lock_guard lock(mutex_);
            release(call);
            forget(call);
            if (Kind* kind = nextReady()) {
                next = dequeue(*kind);
                admit(*next);
            }
            startReady();
            if (running_ == 0 && queuedCount_ == 0) idle_.notify_all();
        }
        if (!next) {
            // The thread's own buffers grew with the answer: they go with the thread.
            if (large) platform::CallExecutor::endThreadAfterJob();
            return;
        }
        call = *next;
    }
}

// Under the lock: what the call's answer teaches and costs; whether it is to be delivered.
bool RequestDispatcher::settle(CallIt call, const std::optional<Answer>& answer) {
    // What the request held goes before its answer is handed on.
    call->work = nullptr;
    Kind& kind = *call->kind;
    if (answer) {
        // The largest of recent answers, forgotten slowly, so that one small answer does not let a
        // burst of large ones through.
        const std::size_t previous = kind.answerBytes.value_or(0);
        kind.answerBytes = std::max(answer->bytes, previous - previous / 8);
    }
    const bool deliver = answer && !call->dropped;
    if (deliver) pending_ += answer->bytes;
    // Its answer is counted now; what it held back while it built it is free.
    reserved_ -= call->reserved;
    call->reserved = 0;
    return deliver;
}

// Under the lock: the call is no longer known, by id or at all.
void RequestDispatcher::forget(CallIt call) {
    if (call->id) {
        auto [first, last] = byId_.equal_range(*call->id);
        for (auto it = first; it != last; ++it) {
            if (it->second == call) {
                byId_.erase(it);
                break;
            }
        }
    }
    calls_.erase(call);
}

void RequestDispatcher::answerNow(const Answer& answer) {
    {
        std::lock_guard lock(mutex_);
        pending_ += answer.bytes;
    }
    answer.deliver();
}

void RequestDispatcher::cancel(const RequestId& id) {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = byId_.equal_range(id);
        std::vector<CallIt> waiting;
        for (auto it = first; it != last; ++it) {
            const CallIt call = it->second;
            if (call->running) {
                call->dropped = true;
                stops.push_back(call->stop);
            } else {
                waiting.push_back(call);
            }
        }
        for (const CallIt call : waiting) {
            call->kind->queue.erase(call->place);
            --queuedCount_;
            queuedBytes_ -= call->bytes;
            forget(call);
        }
        if (!waiting.empty()) {
            room_.notify_all();
            if (running_ == 0 && queuedCount_ == 0) idle_.notify_all();
        }
    }
    // Outside the lock: stop callbacks run here.
    for (std::stop_source& stop : stops) stop.request_stop();
}

void RequestDispatcher::written(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        pending_ -= std::min(bytes, pending_);
        startReady();
        room_.notify_all();
    }
    if (bytes >= releaseAfterBytes) platform::releaseFreeMemory();
}

bool RequestDispatcher::waitForRoom(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    const std::size_t needed = bytes == 0 ? 0 : bytes + queuedRequestOverhead;
    room_.wait(lock, [&] {
        return closed_ ||
               ((needed == 0 || queuedCount_ == 0 || queuedBytes_ + needed <= limits_.maxQueuedBytes) &&
                pending_ < limits_.answerBudgetBytes);
    });
    return !closed_;
}

void RequestDispatcher::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
}

void RequestDispatcher::cancelAll() {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, kind] : kinds_) {
            for (const CallIt call : kind.queue) forget(call);
            kind.queue.clear();
        }
        queuedCount_ = 0;
        queuedBytes_ = 0;
        for (const Call& call : calls_) stops.push_back(call.stop);
        room_.notify_all();
        if (running_ == 0) idle_.notify_all();
    }
    for (std::stop_source& stop : stops) stop.request_stop();
}

bool RequestDispatcher::waitIdle(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, until, [&] { return running_ == 0 && queuedCount_ == 0; });
}

std::size_t RequestDispatcher::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t RequestDispatcher::queued() const {
    std::lock_guard lock(mutex_);
    return queuedCount_;
}

std::size_t RequestDispatcher::pendingAnswerBytes() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

// A call of a kind not yet answered that has run this long is waiting for something, not building a
// large answer: it no longer holds back others of its kind.
void RequestDispatcher::watchProbes(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (probes_.empty()) {
            probesChanged_.wait(lock, stop, [&] { return !probes_.empty(); });
            continue;
        }
        const Clock::time_point first = probes_.begin()->first;
        probesChanged_.wait_until(lock, stop, first,
                                  [&] { return probes_.empty() || probes_.begin()->first < first; });
        const Clock::time_point now = Clock::now();
        bool expired = false;
        while (!probes_.empty() && probes_.begin()->first <= now) {
            const CallIt call = probes_.begin()->second;
            --call->kind->probes;
            call->probe.reset();
            probes_.erase(probes_.begin());
            expired = true;
        }
        if (expired) startReady();
    }
}

}  // namespace qivo::mcp
