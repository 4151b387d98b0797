// Scoped marker blocks; contracts in scoped_annotation.h.
#include "perfmarkers/scoped_annotation.h"

#include <atomic>
#include <cctype>

#include "perfmarkers/mrk.h"
#include "platform/app/device.h"
#include "platform/app/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/objects/text_trim.h"
#include "registry/socket_records.h"

namespace {

// Runs a block of named work, bare or between the start and end of a marker, depending on a switch
// that is read once. With the switch on, the name is first reduced to a key without locale and
// number parts, so that variants of one name share a key. The marker is then started, annotated
// and ended around the block, and the instance key ties those three calls together.
bool isKeyCharacter(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }

// Removes every ASCII case-insensitive occurrence of `needle`.
std::string removingOccurrences(const std::string& text, const std::string& needle) {
  // An empty needle would match at every position and advance i by 0, so the loop would never end.
  if (needle.empty()) return text;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool match =
        i + needle.size() <= text.size() && platform::equalsIgnoringASCIICase(std::string_view(text).substr(i, needle.size()), needle);
    if (match) {
      // The scan goes on behind the match and does not look again at text that a cut joins:
      // removing "en_US" from "enen_US_US" leaves "en_US".
      i += needle.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Removes every match of "_[0-9]+".
std::string removingNumberSuffixes(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A "_" goes only together with a digit right after it: "a_12_b" becomes "a_b", and "tab_3d"
    // becomes "tabd".
    if (text[i] == '_' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool markerPathOn() {
  // The first caller decides for the whole process; a socket filled later is not noticed. A
  // function index of -1 counts as no function.
  static const bool on = [] {
    auto records = socketRecordsIfDeclared<FunctionRecord>(0x52E28861);
    if (records.empty() || records.front().function == -1) return false;
    return XPluginsInvokeFunctionIndex<MRKScopedAnnotationPredicateFunction>(records.front().function);
  }();
  return on;
}

}  // namespace

std::string MRKScopedAnnotationKey(const std::string& name, const std::string& localeIdentifier) {
  // Split at separators and join the pieces with "_" (empty pieces included, as a split does).
  std::string joined;
  joined.reserve(name.size());
  // Bytes from 0x80 up are kept, so multi-byte UTF-8 characters stay whole.
  for (unsigned char c : name) joined += isKeyCharacter(c) ? static_cast<char>(c) : '_';
  // The locale goes first because its removal can expose a number: "a_en_US7" becomes "a_7", then
  // "a". Separators are "_" by now, so an identifier written with "-" matches nothing.
  return removingNumberSuffixes(removingOccurrences(joined, localeIdentifier));
}

std::string MRKScopedAnnotationLocaleIdentifier() {
  if (auto override = platform::UserDefaults::standard()->stringForKey("kKVInternalLanguageOverride")) {
    // An override that is set but empty falls through to the current locale.
    if (!override->utf8().empty()) return override->utf8();
  }
  return platform::Locale::currentLocaleIdentifier();
}

int32_t MRKScopedAnnotationNextInstanceKey() {
  static std::atomic<uint32_t> counter{0};
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, as the keys only have
  // to differ and order no other memory.
  return static_cast<int32_t>(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

void runBlockInMRKScopedAnnotation(const std::string& name, const MRKScopeDescriptor* descriptor,
                                   const std::function<void()>& block) {
  if (!markerPathOn()) {
    if (block) block();
    return;
  }
  const std::string key = MRKScopedAnnotationKey(name, MRKScopedAnnotationLocaleIdentifier());
  MRKScopedDefinition definition;
  auto definitions = socketRecordsIfDeclared<FunctionRecord>(0x2E344667);
  if (!definitions.empty() && definitions.front().function != -1) {
    definition = XPluginsInvokeFunctionIndex<MRKScopedDefinitionFunction>(definitions.front().function, descriptor);
  }
  const int32_t instance = MRKScopedAnnotationNextInstanceKey();
  const bool started = mrkMarkerStart(kMRKSharedLoggerSelector, kMRKScopedAnnotationMarkerId, instance,
                                      platform::markerMillis(), 0);
  MRKAnnotationAdderBlock annotate;
  if (started) {
    // Captures locals by reference, so it must not be called after this function has returned.
    annotate = [&](const MRKAnnotationAdder& add) {
      auto annotations = platform::mdict({{"scoped_annotation_id", name}, {"scoped_annotation_key", key}});
      if (!definition) annotations->setObject(platform::boolean(true), "missing_definition");
      if (descriptor) {
        if (auto extra = descriptor->extraAnnotations(*annotations)) {
          extra->enumerateKeysAndObjects([&](const platform::Id& k, const platform::Id& v, bool&) {
            annotations->setObject(v, platform::describe(k));
          });
        }
      }
      annotations->enumerateKeysAndObjects([&](const platform::Id& k, const platform::Id& v, bool&) {
        // The key text is a temporary that dies after this call, so an adder that keeps the key
        // must copy it.
        add(platform::describe(k).c_str(), v);
      });
    };
  }
  mrkMarkerAnnotateWithBlock(kMRKSharedLoggerSelector, kMRKScopedAnnotationMarkerId, instance, annotate);
  // Ending the marker in a destructor covers a block that throws as well as a normal return.
  struct End {
    int32_t instance;
    ~End() { mrkMarkerEndOnSharedLogger(kMRKSharedLoggerSelector, kMRKScopedAnnotationMarkerId, instance, 2); }
  } end{instance};
  if (definition) {
    definition(block);
  } else if (block) {
    block();
  }
}
