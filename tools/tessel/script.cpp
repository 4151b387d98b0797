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
//   {"op":"persist","path":FILE}   writes the retained nodes (with retention on) at once
//
// Output lines: {"subscriber":SUB,"sources":[NAME...],"first_field":NAME,"nodes":S} per delivery
// (S is the subscriber's view narrowed to the fields it observes), {"snapshot":S},
// {"pruned":[ID...]} and {"flushed":BOOL} (false while deferred subscribers remain).
#include "tools/tessel/script.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/brindle/json.h"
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
  void post(const Task& task, const std::string&) override {
    if (task) task();
  }
  void post(const Task& task, const std::string& name, int32_t) override { post(task, name); }
};

struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const dynamic& member(const dynamic& op, const char* name) {
  const dynamic* value = op.find(name);
  if (value == nullptr) throw Bad(std::string("\"") + name + "\" is missing");
  return *value;
}

std::string text(const dynamic& op, const char* name) {
  const dynamic& value = member(op, name);
  if (!value.isString() || value.getString().empty()) {
    throw Bad(std::string("\"") + name + "\" must be a non-empty string");
  }
  return value.getString();
}

bool flag(const dynamic& op, const char* name) {
  const dynamic* value = op.find(name);
  if (value == nullptr) return false;
  if (!value->isBool()) throw Bad(std::string("\"") + name + "\" must be true or false");
  return value->getBool();
}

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
    fields->reserveFields(key, names.arrayItems().size());
    for (const dynamic& name : names.arrayItems()) {
      if (!name.isString()) throw Bad("\"fields\": a field name must be a string");
      fields->addField(key, name.getString());
    }
  }
  return fields;
}

class Runner {
 public:
  Runner(const tessel::internal::EngineSettings& settings, std::ostream& out) : engine_(settings), out_(out) {
    engine_.setPruningPostProcessor([this](std::vector<tessel::NodePtr>&& removed) {
      std::vector<uint64_t> ids;
      for (const auto& node : removed) ids.push_back(node->id());
      std::sort(ids.begin(), ids.end());
      out_ << "{\"pruned\":[";
      for (std::size_t i = 0; i < ids.size(); ++i) out_ << (i ? "," : "") << '"' << idText(ids[i]) << '"';
      out_ << "]}\n";
    });
  }

  void run(const dynamic& op) {
    if (!op.isObject()) throw Bad("an operation must be a JSON object");
    const std::string name = text(op, "op");
    if (name == "publish") return publish(op);
    if (name == "subscribe") return subscribe(op);
    if (name == "cancel") return cancel(op);
    if (name == "mutate") return mutate(op);
    if (name == "commit") return commit(op);
    if (name == "prune") return engine_.prune({flag(op, "partial"), false});
    if (name == "flush") {
      const bool done = engine_.flushDeferred(static_cast<int32_t>(integer(op, "max", 0, INT32_MAX)));
      out_ << "{\"flushed\":" << (done ? "true" : "false") << "}\n";
      return;
    }
    if (name == "snapshot") {
      out_ << "{\"snapshot\":" << nodesJson(*engine_.currentStore()) << "}\n";
      return;
    }
    if (name == "persist") {
      const dynamic& path = member(op, "path");  // may be empty: the engine then writes nothing
      if (!path.isString()) throw Bad("\"path\" must be a string");
      return engine_.persist(path.getString(), std::make_shared<InlineExecutor>());
    }
    throw Bad("unknown op \"" + name + "\"");
  }

 private:
  void publish(const dynamic& op) {
    const tessel::NodeStore store = nodes(member(op, "store"));
    const int64_t kind = integer(op, "kind", 0, 3);
    tessel::internal::Request request;
    request.sourceName = text(op, "source");
    request.isUpdateFromMutation = flag(op, "mutation");
    request.deferred = flag(op, "deferred");
    switch (kind) {
      case 0: return engine_.publish(store, request);
      case 1: return engine_.passivePublish(store, request, true);
      case 2: return engine_.supplement(store, request);
      default: return engine_.passivePublish(store, request, false);
    }
  }

  void subscribe(const dynamic& op) {
    const std::string id = text(op, "id");
    const tessel::NodeStore store = nodes(member(op, "store"));
    auto fields = activeFields(member(op, "fields"));
    const bool deferred = flag(op, "deferred");
    auto& subscriber = subscribers_[id];
    if (!subscriber || subscriber->cancelled()) {
      auto impl = engine_.createSubscriberImpl();
      impl->setCallback([this, id](const tessel::NodeStorePtr& view, const tessel::ActiveFieldsPtr& observed,
                                   tessel::internal::UpdateSummary&& summary) {
        printUpdate(id, view, observed, summary);
      });
      subscriber = std::make_shared<EngineSubscriber>(impl, nullptr, false);
    }
    // Like the service, the subscriber's data is supplemented first and its first view follows.
    tessel::internal::Request request;
    request.sourceName = "InitialLookup";
    engine_.supplement(store, request);
    engine_.subscribeOrUpdate(subscriber, std::move(fields), deferred);
  }

  void cancel(const dynamic& op) {
    const auto found = subscribers_.find(text(op, "id"));
    if (found == subscribers_.end()) throw Bad("no subscriber \"" + text(op, "id") + "\"");
    found->second->cancel();
  }

  void mutate(const dynamic& op) {
    const std::string id = text(op, "id");
    if (mutations_.contains(id)) throw Bad("mutation \"" + id + "\" is already pending");
    auto store = tessel::makeSharedNodeStoreMoved(nodes(member(op, "store")));
    auto mutation = std::make_shared<tessel::internal::OptimisticMutation>();
    mutation->name = id;
    mutation->apply = [store](const tessel::NodeStore&) {
      return std::make_pair(store, tessel::internal::Request{});
    };
    mutations_[id] = mutation;
    engine_.optimisticallyMutate(mutation);
  }

  void commit(const dynamic& op) {
    const std::string id = text(op, "id");
    const auto found = mutations_.find(id);
    if (found == mutations_.end()) throw Bad("no pending mutation \"" + id + "\"");
    const dynamic& store = member(op, "store");
    const tessel::NodeStorePtr confirmed =
        store.isNull() ? nullptr : tessel::makeSharedNodeStoreMoved(nodes(store));
    const auto mutation = found->second;
    mutations_.erase(found);
    engine_.commit(mutation, confirmed);
  }

  void printUpdate(const std::string& id, const tessel::NodeStorePtr& view, const tessel::ActiveFieldsPtr& observed,
                   const tessel::internal::UpdateSummary& summary) {
    out_ << "{\"subscriber\":" << brindle::toJson(dynamic(id)) << ",\"sources\":[";
    for (std::size_t i = 0; i < summary.entries.size(); ++i) {
      out_ << (i ? "," : "") << brindle::toJson(dynamic(summary.entries[i].request.sourceName));
    }
    const std::string first = summary.entries.empty() ? std::string() : summary.entries.front().firstUpdatedFieldName;
    out_ << "],\"first_field\":" << brindle::toJson(dynamic(first)) << ",\"nodes\":"
         << nodesJson(tessel::projectStoreOnActiveFields(*view, *observed, tessel::kProjectPrimaryFields)) << "}\n";
  }

  Engine engine_;
  std::ostream& out_;
  std::map<std::string, std::shared_ptr<EngineSubscriber>> subscribers_;
  std::map<std::string, std::shared_ptr<tessel::internal::OptimisticMutation>> mutations_;
};

}  // namespace

void runScript(const std::string& script, const tessel::internal::EngineSettings& settings, std::ostream& out) {
  Runner runner(settings, out);
  std::istringstream lines(script);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      brindle::json::ParseOptions options;
      options.bigIntegersAsDouble = true;
      runner.run(brindle::parseJson(line, options));
    } catch (const std::exception& e) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + e.what());
    }
    out.flush();
  }
}

}  // namespace tesseltool
