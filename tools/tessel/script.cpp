// `tessel script` (script.h).
//
//   {"op":"publish","store":S,"kind":0|1|2|3,"source":NAME,"mutation":BOOL,"deferred":BOOL}
//   {"op":"subscribe","id":SUB,"store":S,"fields":{ID:[NAME...]|"*"},"deferred":BOOL}
//   {"op":"cancel","id":SUB}
//   {"op":"mutate","id":MUT,"store":S}
//   {"op":"commit","id":MUT,"store":S|null}
//   {"op":"prune","partial":BOOL}
//   {"op":"flush","max":N}
//   {"op":"snapshot"}
//   {"op":"persist","path":FILE}   writes the retained nodes (with retention on) at once; a file
//                                  that could not be written ends the run with a failure
// Through the service only:
//   {"op":"block","ms":N}          holds the service's executor for N milliseconds
//   {"op":"critical","store":S,"source":NAME}   a publish with the critical flag
//
// Output lines: {"subscriber":SUB,"sources":[NAME...],"first_field":NAME,"nodes":S} per delivery
// (S is the subscriber's view narrowed to the fields it observes), {"snapshot":S},
// {"pruned":[ID...]} and {"flushed":BOOL} (false while deferred subscribers remain).
#include "tools/tessel/script.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/sync.h"
#include "support/brindle/json.h"
#include "tessel/consistency/service.h"
#include "tessel/consistency/tokens.h"
#include "tools/tessel/json_form.h"

namespace tesseltool {
namespace {

using brindle::dynamic;
using tessel::internal::Engine;
using tessel::internal::EngineSubscriber;

// Runs each task as it is posted, so a script's persist has written its file when the next line
// runs.
class InlineExecutor final : public tessel::AsyncExecutor {
 public:
  // The task runs on the calling thread before post returns, and an exception from it reaches the
  // caller. An empty task is skipped, as calling it would throw.
  void post(const Task& task, const std::string&) override {
    if (task) task();
  }
  // The int32_t argument is ignored; the task runs at once here too.
  void post(const Task& task, const std::string& name, int32_t) override { post(task, name); }
};

// A fault in one operation. The message carries no position, because runLines adds the line number
// when it catches it.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reference points into `op`, so it is valid only as long as that object is. In runLines the
// parsed line lives until runOperation returns.
const dynamic& member(const dynamic& op, const char* name) {
  const dynamic* value = op.find(name);
  if (value == nullptr) throw Bad(std::string("\"") + name + "\" is missing");
  return *value;
}

// Refuses an empty string as well as a wrong type, so ids, source names and op names are never
// empty.
std::string text(const dynamic& op, const char* name) {
  const dynamic& value = member(op, name);
  if (!value.isString() || value.getString().empty()) {
    throw Bad(std::string("\"") + name + "\" must be a non-empty string");
  }
  return std::string(value.getString());
}

// A missing flag means false, but a present one must be a JSON bool: "deferred":1 is an error, not
// true.
bool flag(const dynamic& op, const char* name) {
  const dynamic* value = op.find(name);
  if (value == nullptr) return false;
  if (!value->isBool()) throw Bad(std::string("\"") + name + "\" must be true or false");
  return value->getBool();
}

// Both bounds are inclusive. An integer beyond 64 bits is read as a double by runLines, so it
// fails isInt() and gets the same range message.
int64_t integer(const dynamic& op, const char* name, int64_t low, int64_t high) {
  const dynamic& value = member(op, name);
  if (!value.isInt() || value.getInt() < low || value.getInt() > high) {
    throw Bad(std::string("\"") + name + "\" must be an integer from " + std::to_string(low) + " to " +
              std::to_string(high));
  }
  return value.getInt();
}

tessel::NodeStore nodes(const dynamic& value) {
  try {
    return parseNodes(value);
  } catch (const std::runtime_error& e) {
    throw Bad(std::string("\"store\": ") + e.what());
  }
}

// Builds the set of observed fields, one entry per node ID. "*" takes all fields of that node; any
// other value must be an array of strings.
std::shared_ptr<tessel::ActiveFields> activeFields(const dynamic& value) {
  if (!value.isObject()) throw Bad("\"fields\" must be an object of ID: [NAME...] or \"*\"");
  auto fields = tessel::makeStringActiveFields();
  for (const auto& [id, names] : value.objectItems()) {
    const tessel::NodeKey key{0, parseId(id, "\"fields\"")};
    if (names.isString() && names.getString() == "*") {
      fields->addAllFields(key);
      continue;
    }
    if (!names.isArray()) throw Bad("\"fields\": each entry must be a list of names or \"*\"");
    // Reserves room for the whole list before the names are added one by one.
    fields->reserveFields(key, names.arrayItems().size());
    for (const dynamic& name : names.arrayItems()) {
      if (!name.isString()) throw Bad("\"fields\": a field name must be a string");
      fields->addField(key, name.getString());
    }
  }
  return fields;
}

// Both pointers are dereferenced, so neither may be null. The view is projected onto the observed
// fields, which keeps the rest of it out of the line.
std::string updateLine(const std::string& id, const tessel::NodeStorePtr& view, const tessel::ActiveFieldsPtr& observed,
                       const std::vector<tessel::internal::UpdateSummaryEntry>& entries) {
  std::ostringstream line;
  line << "{\"subscriber\":" << brindle::toJson(dynamic(id)) << ",\"sources\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    line << (i ? "," : "") << brindle::toJson(dynamic(entries[i].request.sourceName));
  }
  // With no entries there is no first field, and the line carries "" so that its shape stays the
  // same.
  const std::string first = entries.empty() ? std::string() : entries.front().firstUpdatedFieldName;
  line << "],\"first_field\":" << brindle::toJson(dynamic(first)) << ",\"nodes\":"
       << nodesJson(tessel::projectStoreOnActiveFields(*view, *observed, tessel::kProjectPrimaryFields)) << "}\n";
  return line.str();
}

// Sorting the numeric ids makes the line independent of the order in which the nodes were handed
// over.
std::string prunedLine(const std::vector<tessel::NodePtr>& removed) {
  std::vector<uint64_t> ids;
  for (const auto& node : removed) ids.push_back(node->id());
  std::sort(ids.begin(), ids.end());
  std::string line = "{\"pruned\":[";
  // Only elements after the first get a leading comma, and each id is written as a quoted string.
  for (std::size_t i = 0; i < ids.size(); ++i) line += (i ? ",\"" : "\"") + idText(ids[i]) + "\"";
  return line + "]}\n";
}

std::string flushedLine(bool done) { return std::string("{\"flushed\":") + (done ? "true" : "false") + "}\n"; }

std::string snapshotLine(const tessel::NodeStore& store) { return "{\"snapshot\":" + nodesJson(store) + "}\n"; }

// What a script asks for, with its arguments checked; the engine and the service carry it out.
class Backend {
 public:
  virtual ~Backend() = default;
  // `kind` is 0 to 3, as runOperation has checked; both backends take the store by value and may
  // consume it.
  virtual void publish(tessel::NodeStore store, int32_t kind, const std::string& source, bool mutation,
                       bool deferred, bool critical) = 0;
  virtual void subscribe(const std::string& id, tessel::NodeStore store, std::shared_ptr<tessel::ActiveFields> fields,
                         bool deferred) = 0;
  virtual bool cancel(const std::string& id) = 0;  // false for an unknown subscriber
  // The id must not be pending: the implementations keep one mutation per id and would overwrite
  // the earlier one.
  virtual void mutate(const std::string& id, tessel::NodeStorePtr store) = 0;
  virtual bool pendingMutation(const std::string& id) const = 0;
  // The id must be pending, as the implementations look it up with at(). `confirmed` is null when
  // the script gives "store":null.
  virtual void commit(const std::string& id, tessel::NodeStorePtr confirmed) = 0;
  virtual void prune(bool partial) = 0;
  virtual void flush(int32_t maximum) = 0;
  virtual void snapshot() = 0;
  virtual void persist(const std::string& path) = 0;
  virtual bool block(int64_t milliseconds) = 0;  // false where there is no executor to hold

  // The first persist whose file was not written, as one line ("" when none): a run that could
  // not keep what it was asked to keep ends with it and a failure status.
  std::string firstPersistFailure() const {
    // The lock is needed because a write may report its failure on another thread. The string is
    // returned as a copy made under the lock.
    platform::MutexLock guard(persistLock_);
    return firstPersistFailure_;
  }

 protected:
  // How the write of `path` went, told on whatever thread wrote it.
  tessel::persist::PersistDone persistDone(const std::string& path) {
    // Holds a raw `this`, so the backend must outlive every write it started; the path is copied
    // for the message.
    return [this, path](const std::string& failure) {
      platform::MutexLock guard(persistLock_);
      // An empty string means success. Only the first failure is kept, and later ones do not
      // replace it.
      if (!failure.empty() && firstPersistFailure_.empty()) {
        firstPersistFailure_ = "the persistence file " + path + " was not written: " + failure;
      }
    };
  }

 private:
  mutable platform::Mutex persistLock_;
  std::string firstPersistFailure_ KV_GUARDED_BY(persistLock_);
};

// Checks the arguments of one operation and passes them to the backend. Arguments are read before
// the backend call that uses them, so a malformed operation throws without having changed the
// engine or the service.
void runOperation(Backend& backend, const dynamic& op) {
  if (!op.isObject()) throw Bad("an operation must be a JSON object");
  const std::string name = text(op, "op");
  if (name == "publish") {
    tessel::NodeStore store = nodes(member(op, "store"));
    const int64_t kind = integer(op, "kind", 0, 3);
    return backend.publish(std::move(store), static_cast<int32_t>(kind), text(op, "source"), flag(op, "mutation"),
                           flag(op, "deferred"), false);
  }
  if (name == "critical") {
    tessel::NodeStore store = nodes(member(op, "store"));
    // The source is optional here, unlike for "publish", but one that is given must still be a
    // non-empty string.
    const std::string source = op.find("source") != nullptr ? text(op, "source") : std::string("critical");
    return backend.publish(std::move(store), 0, source, flag(op, "mutation"), false, true);
  }
  if (name == "subscribe") {
    const std::string id = text(op, "id");
    tessel::NodeStore store = nodes(member(op, "store"));
    // The store and the fields are both parsed before the backend sees either, so a bad field list
    // does not leave the store already supplemented.
    auto fields = activeFields(member(op, "fields"));
    return backend.subscribe(id, std::move(store), std::move(fields), flag(op, "deferred"));
  }
  if (name == "cancel") {
    const std::string id = text(op, "id");
    // Only an id that was never subscribed is an error. Both backends keep the entry of a
    // cancelled subscriber, so cancelling it twice is accepted.
    if (!backend.cancel(id)) throw Bad("no subscriber \"" + id + "\"");
    return;
  }
  if (name == "mutate") {
    const std::string id = text(op, "id");
    // A second mutation under the same id would replace the backend's record of the first, and no
    // later line could commit that one.
    if (backend.pendingMutation(id)) throw Bad("mutation \"" + id + "\" is already pending");
    return backend.mutate(id, tessel::makeSharedNodeStoreMoved(nodes(member(op, "store"))));
  }
  if (name == "commit") {
    const std::string id = text(op, "id");
    // Checked here so that the script gets a readable message instead of the exception that at()
    // would throw in the backend.
    if (!backend.pendingMutation(id)) throw Bad("no pending mutation \"" + id + "\"");
    // The member must be present even when there is nothing to confirm: a null store is passed on
    // as a null pointer, while a missing one is an error.
    const dynamic& store = member(op, "store");
    return backend.commit(id, store.isNull() ? nullptr : tessel::makeSharedNodeStoreMoved(nodes(store)));
  }
  if (name == "prune") return backend.prune(flag(op, "partial"));
  // The range check makes the narrowing cast lossless.
  if (name == "flush") return backend.flush(static_cast<int32_t>(integer(op, "max", 0, INT32_MAX)));
  if (name == "snapshot") return backend.snapshot();
  if (name == "persist") {
    const dynamic& path = member(op, "path");  // may be empty: the engine then writes nothing
    if (!path.isString()) throw Bad("\"path\" must be a string");
    return backend.persist(std::string(path.getString()));
  }
  if (name == "block") {
    // The range of "ms" is checked first, so a bad number is reported as such with either backend.
    if (!backend.block(integer(op, "ms", 0, 60'000))) throw Bad("\"block\" holds the service's executor: use --service");
    return;
  }
  throw Bad("unknown op \"" + name + "\"");
}

// Runs the script one line at a time and stops at the first failure; the effects of earlier lines
// remain. `flushEach` may be null when the backend collects its output itself.
void runLines(Backend& backend, const std::string& script, std::ostream* flushEach) {
  std::istringstream lines(script);
  std::string line;
  // The number also goes up for blank lines, which are skipped below, so it matches the position
  // in the script.
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      brindle::json::ParseOptions options;
      // Lets a store hold an integer outside the signed 64-bit range, which is then read as a
      // double.
      options.bigIntegersAsDouble = true;
      runOperation(backend, brindle::parseJson(line, options));
    } catch (const std::exception& e) {
      // Turns every standard exception into a std::runtime_error, the type runServiceScript
      // catches to print the output so far.
      throw std::runtime_error("line " + std::to_string(number) + ": " + e.what());
    }
    if (flushEach != nullptr) flushEach->flush();
  }
}

// Sets the three properties a script controls and leaves the others at their defaults.
tessel::internal::Request engineRequest(const std::string& source, bool mutation, bool deferred) {
  tessel::internal::Request request;
  request.sourceName = source;
  request.isUpdateFromMutation = mutation;
  request.deferred = deferred;
  return request;
}

// ---- The engine alone, synchronously ------------------------------------------------------------

class EngineBackend final : public Backend {
 public:
  // Pruned lines are written when the engine reports removed nodes, not by prune() itself. The
  // callback holds `this`, and the stream is kept by reference, so both must stay valid while the
  // engine is used.
  EngineBackend(const tessel::internal::EngineSettings& settings, std::ostream& out) : engine_(settings), out_(out) {
    engine_.setPruningPostProcessor([this](std::vector<tessel::NodePtr>&& removed) { out_ << prunedLine(removed); });
  }

  void publish(tessel::NodeStore store, int32_t kind, const std::string& source, bool mutation, bool deferred,
               bool) override {
    const tessel::internal::Request request = engineRequest(source, mutation, deferred);
    // Kinds 1 and 3 differ only in whether the post-processor runs. The default branch is kind 3,
    // as runOperation admits nothing above it.
    switch (kind) {
      case 0: return engine_.publish(store, request);
      case 1: return engine_.passivePublish(store, request, true);
      case 2: return engine_.supplement(store, request);
      default: return engine_.passivePublish(store, request, false);
    }
  }

  void subscribe(const std::string& id, tessel::NodeStore store, std::shared_ptr<tessel::ActiveFields> fields,
                 bool deferred) override {
    // For a new id this creates a null entry, which the next test treats like a cancelled
    // subscriber. A live subscriber is kept and only gets the new fields.
    auto& subscriber = subscribers_[id];
    if (!subscriber || subscriber->cancelled()) {
      auto impl = engine_.createSubscriberImpl();
      // The id is captured by value because the callback outlives this call, while the parameter
      // is only a reference.
      impl->setCallback([this, id](const tessel::NodeStorePtr& view, const tessel::ActiveFieldsPtr& observed,
                                   tessel::internal::UpdateSummary&& summary) {
        out_ << updateLine(id, view, observed, summary.entries);
      });
      subscriber = std::make_shared<EngineSubscriber>(impl, nullptr, false);
    }
    // Like the service, the subscriber's data is supplemented first and its first view follows.
    engine_.supplement(store, engineRequest("InitialLookup", false, false));
    engine_.subscribeOrUpdate(subscriber, std::move(fields), deferred);
  }

  // The entry stays in the map. subscribe() sees that it is cancelled and builds a new subscriber
  // in its place.
  bool cancel(const std::string& id) override {
    const auto found = subscribers_.find(id);
    if (found == subscribers_.end()) return false;
    found->second->cancel();
    return true;
  }

  void mutate(const std::string& id, tessel::NodeStorePtr store) override {
    auto mutation = std::make_shared<tessel::internal::OptimisticMutation>();
    mutation->name = id;
    // The function ignores the store it is given and returns the script's own store each time it
    // is applied, with a default request.
    mutation->apply = [store](const tessel::NodeStore&) {
      return std::make_pair(store, tessel::internal::Request{});
    };
    // Kept so that commit() can hand the engine the very same mutation object.
    mutations_[id] = mutation;
    engine_.optimisticallyMutate(mutation);
  }
  bool pendingMutation(const std::string& id) const override { return mutations_.contains(id); }
  void commit(const std::string& id, tessel::NodeStorePtr confirmed) override {
    // Copies the pointer before the entry is erased, so the mutation lives through the commit and
    // its id is free for reuse.
    const auto mutation = mutations_.at(id);
    mutations_.erase(id);
    engine_.commit(mutation, confirmed);
  }

  void prune(bool partial) override { engine_.prune({partial, false}); }
  // The flush runs before the line is written, so updates delivered during the call appear ahead
  // of the "flushed" line.
  void flush(int32_t maximum) override { out_ << flushedLine(engine_.flushDeferred(maximum)); }
  void snapshot() override { out_ << snapshotLine(*engine_.currentStore()); }
  void persist(const std::string& path) override {
    engine_.persist(path, std::make_shared<InlineExecutor>(), persistDone(path));
  }
  // Makes runOperation refuse the operation with its hint to use --service.
  bool block(int64_t) override { return false; }

 private:
  // Declared before the maps, so it is destroyed after the subscribers and mutations they hold.
  Engine engine_;
  std::ostream& out_;
  std::map<std::string, std::shared_ptr<EngineSubscriber>> subscribers_;
  std::map<std::string, std::shared_ptr<tessel::internal::OptimisticMutation>> mutations_;
};

// ---- Through the consistency service --------------------------------------------------------------

// The engine as the service sees it, except that a script may say that the next publish or
// subscription behaves as if the queue had been behind ("deferred":true), as the engine-only run
// lets it. Set and read on the service's executor only.
class ScriptedEngine final : public tessel::internal::LayeredEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Used up by the next publish, supplement or passive publish. It is separate from the flag below
  // so that a publish cannot take a deferral meant for a subscription.
  bool deferNextPublish = false;
  bool deferNextSubscribe = false;

  std::shared_ptr<tessel::internal::SubscriberImpl> createSubscriberImpl() override {
    return engine_->createSubscriberImpl();
  }
  void subscribeOrUpdate(const std::shared_ptr<EngineSubscriber>& subscriber, tessel::ActiveFieldsPtr fields,
                         bool deferred) override {
    // std::exchange reads the flag and clears it in one step, so one scripted deferral does not
    // carry over to later subscriptions.
    engine_->subscribeOrUpdate(subscriber, std::move(fields), deferred || std::exchange(deferNextSubscribe, false));
  }
  void publish(const tessel::NodeStore& store, const tessel::internal::Request& request) override {
    engine_->publish(store, scripted(request));
  }
  void supplement(const tessel::NodeStore& store, const tessel::internal::Request& request) override {
    engine_->supplement(store, scripted(request));
  }
  void passivePublish(const tessel::NodeStore& store, const tessel::internal::Request& request,
                      bool runPostProcessor) override {
    engine_->passivePublish(store, scripted(request), runPostProcessor);
  }
  // Forwarded unchanged: there is no Request here to mark as deferred, so a scripted deferral
  // keeps waiting for a call that has one.
  void publishLambda(const tessel::internal::MutationFunction& mutation, const tessel::NodeKey& key,
                     const tessel::NodeStore& store, const std::string& sourceName,
                     const std::string& debugSourceName) override {
    engine_->publishLambda(mutation, key, store, sourceName, debugSourceName);
  }
  void apply(const tessel::internal::MutationFunction& mutation, const std::string& sourceName,
             const std::string& debugSourceName) override {
    engine_->apply(mutation, sourceName, debugSourceName);
  }
  void optimisticallyMutate(const std::shared_ptr<tessel::internal::OptimisticMutation>& mutation) override {
    engine_->optimisticallyMutate(mutation);
  }
  void commit(const std::shared_ptr<tessel::internal::OptimisticMutation>& mutation,
              const tessel::NodeStorePtr& confirmed) override {
    engine_->commit(mutation, confirmed);
  }
  void prune(tessel::internal::PruneOptions options) override { engine_->prune(options); }
  void persist(const std::string& path, const std::shared_ptr<tessel::AsyncExecutor>& executor,
               tessel::persist::PersistDone done) override {
    engine_->persist(path, executor, std::move(done));
  }
  void retainNodeKeys(const std::string& sourceName, const tessel::NodeStore& store) override {
    engine_->retainNodeKeys(sourceName, store);
  }
  bool flushDeferred(int32_t maximum) override { return engine_->flushDeferred(maximum); }
  int64_t subscriberCount() const override { return engine_->subscriberCount(); }
  void setPublishPostProcessor(PublishPostProcessor processor) override {
    engine_->setPublishPostProcessor(std::move(processor));
  }
  void setPruningPostProcessor(PruningPostProcessor processor) override {
    engine_->setPruningPostProcessor(std::move(processor));
  }
  void cancelAll() override { engine_->cancelAll(); }
  tessel::NodeStorePtr currentStore() override { return engine_->currentStore(); }
  tessel::NodeStorePtr lastSnapshot() const override { return engine_->lastSnapshot(); }

 private:
  // Works on a copy because the caller's request is const. A deferral that the service itself
  // asked for is kept; the script can only add one.
  tessel::internal::Request scripted(const tessel::internal::Request& request) {
    tessel::internal::Request result = request;
    result.deferred = request.deferred || std::exchange(deferNextPublish, false);
    return result;
  }

  std::shared_ptr<Engine> engine_;
};

// Runs a script through the service. The script's thread only posts work: engine operations run on
// executor_, output is appended on callbacks_, and finish() waits for both before the text is
// read.
class ServiceBackend final : public Backend {
 public:
  ServiceBackend(const tessel::internal::EngineSettings& settings, const ServiceOptions& options)
      : engine_(std::make_shared<ScriptedEngine>(std::make_shared<Engine>(settings))),
        executor_(std::make_shared<tessel::SerialAsyncExecutor>("tessel.consistency")),
        callbacks_(std::make_shared<tessel::SerialAsyncExecutor>("tessel.callbackQueue")) {
    tessel::consistency::ServiceSettings serviceSettings;
    serviceSettings.deferNotifications = options.deferNotifications;
    serviceSettings.maxQueueLatencyMs = options.latencyMs;
    serviceSettings.pruneInterval = options.pruneInterval;
    service_ = tessel::consistency::Service::make(engine_, executor_, serviceSettings);
    // The callback holds `this`, so the service's work has to be finished before the backend goes;
    // the destructor sees to that.
    service_->setPruningPostProcessor([this](std::vector<tessel::NodePtr>&& removed) { print(prunedLine(removed)); });
  }

  // finish() resets service_, so nothing is left to do after a normal run. This covers a run that
  // ended before finish() was called.
  ~ServiceBackend() override {
    if (service_) finish();  // nothing queued may outlive what its tasks refer to
  }
  ServiceBackend(const ServiceBackend&) = delete;
  ServiceBackend& operator=(const ServiceBackend&) = delete;

  // Waits until both executors are idle and no deferred notification is owed, then lets the
  // service go and waits for its clean-up; returns everything printed.
  std::string finish() {
    // Work may be handed on while the queues drain, so the wait is repeated until the service has
    // no flush scheduled.
    do {
      drain();
    } while (service_->flushScheduled());
    // From here on the backend cannot be used, and finish() must not be called again, since both
    // go through service_.
    service_.reset();
    // Waits for the clean-up tasks queued by letting the service go; after that nothing appends to
    // output_, and this thread can read it.
    drain();
    return output_;
  }

  void publish(tessel::NodeStore store, int32_t kind, const std::string& source, bool mutation, bool deferred,
               bool critical) override {
    // Posted before the publish, so the serial executor sets the flag before it reaches work the
    // service queues there afterwards.
    if (deferred) onExecutor([engine = engine_] { engine->deferNextPublish = true; });
    tessel::consistency::LayeredService::Request request;
    request.sourceName = source;
    request.updateKind = kind;
    request.isUpdateFromMutation = mutation;
    request.critical = critical;
    service_->publish(tessel::makeSharedNodeStoreMoved(std::move(store)), request);
  }

  void subscribe(const std::string& id, tessel::NodeStore store, std::shared_ptr<tessel::ActiveFields> fields,
                 bool deferred) override {
    // The store is supplemented first and the subscriber starts from an empty view, so it is told
    // everything it observes, as in the engine-only run.
    tessel::consistency::LayeredService::Request request;
    request.sourceName = "InitialLookup";
    // Kind 2 is the supplement, the same step the engine-only run takes before subscribing.
    request.updateKind = 2;
    service_->publish(tessel::makeSharedNodeStoreMoved(std::move(store)), request);
    // Posted after the supplement and before the subscription, so it takes effect between the two.
    if (deferred) onExecutor([engine = engine_] { engine->deferNextSubscribe = true; });
    auto provider = std::make_shared<tessel::ActiveFieldsProvider>(std::move(fields), nullptr, nullptr);
    Subscription& subscription = subscriptions_[id];
    // Tests the script's own flag rather than the token, because the token is cancelled later on
    // the executor and may still look live when the next line subscribes again.
    if (!subscription.token || subscription.cancelled) {
      auto handle = service_->publishAndSubscribe(
          tessel::makeEmptyNodeStore(), provider,
          [this, id](std::unique_ptr<tessel::consistency::Update> update,
                     tessel::consistency::LayeredService::UpdateSummary&& summary) {
            output_ += updateLine(id, update->store, update->activeFields, summary.entries);  // on callbacks_
          },
          callbacks_, request);
      subscription = {std::make_shared<tessel::data::ConsistencyUpdateToken>(std::move(handle)), false};
      return;
    }
    // The subscriber is still live, so its token and callback are kept and only the observed
    // fields change.
    service_->updateSubscription(tessel::makeEmptyNodeStore(), *provider, subscription.token->handle(),
                                 "InitialLookup", "");
  }

  // Marks the subscription at once on the script's thread and leaves the real cancelling to the
  // executor. The task shares ownership of the token, so subscribing again may replace the entry
  // before the task runs.
  bool cancel(const std::string& id) override {
    const auto found = subscriptions_.find(id);
    if (found == subscriptions_.end()) return false;
    found->second.cancelled = true;
    // The token is cancelled from the service's thread, after the work queued before it.
    onExecutor([token = found->second.token] { token->cancel(); });
    return true;
  }

  void mutate(const std::string& id, tessel::NodeStorePtr store) override {
    tessel::consistency::LayeredService::Request request;
    request.sourceName = id;
    // The handle is kept until commit(). As in the engine-only run, the function returns the
    // script's store whatever store it is given.
    mutations_[id] = service_->optimisticallyMutate(
        [store](const tessel::NodeStore&) { return std::make_pair(store, tessel::internal::Request{}); }, request);
  }
  bool pendingMutation(const std::string& id) const override { return mutations_.contains(id); }
  void commit(const std::string& id, tessel::NodeStorePtr confirmed) override {
    // Moves the handle out before the entry is erased; erasing first would destroy the handle that
    // the commit needs.
    auto handle = std::move(mutations_.at(id));
    mutations_.erase(id);
    handle->commit(confirmed);
    handle->afterCommit();
  }

  // The task holds its own reference to the engine and does not depend on the backend's member.
  void prune(bool partial) override {
    onExecutor([engine = engine_, partial] { engine->prune({partial, false}); });
  }
  void flush(int32_t maximum) override {
    // The flush runs on the executor and its result is then queued on callbacks_, behind the
    // updates handed over during the flush.
    onExecutor([this, maximum] { print(flushedLine(engine_->flushDeferred(maximum))); });
  }
  void snapshot() override {
    // The store is read when the task runs, so the snapshot reflects the work queued on the
    // executor before it.
    onExecutor([this] { print(snapshotLine(*engine_->currentStore())); });
  }
  void persist(const std::string& path) override {
    // The file is written on the service's executor and the script goes on meanwhile, so a failure
    // is known for certain only after finish() has drained the queues.
    onExecutor([engine = engine_, path, done = persistDone(path)] {
      engine->persist(path, std::make_shared<InlineExecutor>(), done);
    });
  }
  bool block(int64_t milliseconds) override {
    // Only the executor sleeps. The script's thread keeps posting the following lines, which pile
    // up behind this task.
    onExecutor([milliseconds] { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); });
    return true;
  }

 private:
  struct Subscription {
    std::shared_ptr<tessel::data::ConsistencyUpdateToken> token;
    bool cancelled = false;
  };

  // The executor is serial, so tasks posted here run in the order of the script's lines.
  void onExecutor(std::function<void()> task) { executor_->post(task, "tessel.script"); }

  // Everything is printed from the callback executor, so each line keeps its place after the
  // updates the service handed over before it.
  void print(std::string line) {
    callbacks_->post([this, line = std::move(line)] { output_ += line; }, "tessel.script.print");
  }

  // Returns once everything posted to the service's executor so far, and what it handed to the
  // callback executor, has run.
  void drain() {
    // Lives on this stack frame and is captured by reference, which works because drain() does not
    // return before it is signalled.
    platform::dispatch::Semaphore done;
    // Goes through both queues in turn. A marker posted straight to callbacks_ could run before
    // the updates that earlier executor tasks have yet to hand over.
    executor_->post([this, &done] { callbacks_->post([&done] { done.signal(); }, "tessel.script.drain"); },
                    "tessel.script.drain");
    (void)done.wait();
  }

  std::shared_ptr<ScriptedEngine> engine_;
  std::shared_ptr<tessel::SerialAsyncExecutor> executor_;
  std::shared_ptr<tessel::SerialAsyncExecutor> callbacks_;
  std::shared_ptr<tessel::consistency::Service> service_;
  std::map<std::string, Subscription> subscriptions_;
  std::map<std::string, std::unique_ptr<tessel::consistency::OptimisticMutationHandle>> mutations_;
  std::string output_;  // written on the callback executor only
};

}  // namespace

// Output reaches `out` as each line runs, so what came before a failing line is already written
// when the exception leaves.
void runScript(const std::string& script, const tessel::internal::EngineSettings& settings, std::ostream& out) {
  EngineBackend backend(settings, out);
  runLines(backend, script, &out);
  // A failed write does not stop the lines after it; it is reported once the script is through. If
  // a line fails first, that error is thrown instead.
  if (std::string failure = backend.firstPersistFailure(); !failure.empty()) throw std::runtime_error(failure);
}

void runServiceScript(const std::string& script, const tessel::internal::EngineSettings& settings,
                      const ServiceOptions& options, std::ostream& out) {
  ServiceBackend backend(settings, options);
  try {
    // No stream to flush here: the output is collected in the backend and comes out of finish() in
    // one piece.
    runLines(backend, script, nullptr);
  } catch (const std::runtime_error&) {
    out << backend.finish();  // what the lines before it did
    throw;
  }
  out << backend.finish();
  // Asked only after finish(), because the writes run on the executor and may still be waiting
  // when the last line has been read.
  if (std::string failure = backend.firstPersistFailure(); !failure.empty()) throw std::runtime_error(failure);
}

}  // namespace tesseltool
