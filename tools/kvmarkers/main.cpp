// kvmarkers: marker operations from a script, run on a marker engine, with what its listener
// hears and what its delegate is handed printed as JSON lines.
//
//   kvmarkers run [--delegate method=M,rate=R]... [--listen IDS|all] [--detector] [SCRIPT]
//   kvmarkers run --product [--policy FILE] [--counting] [--resilient] [--listen IDS|all] [--detector] [SCRIPT]
//   kvmarkers resilient-report
//   kvmarkers resolve [--policy FILE] [--owner ID] MARKER...
//   kvmarkers signal --dir DIR --session-id ID [--minidump-all] SIGNAL
//
// Exit status: 0 the script ran; 1 a bad line (its number on standard error), a policy FILE that
// is not JSON, or health counters that could not be stored; 2 bad arguments.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/corelogger/analytics_queue.h"
#include "analytics/corelogger/core_logger.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/time_spent.h"
#include "perfmarkers/crash_signal_handlers.h"
#include "perfmarkers/mrk_engine.h"
#include "perfmarkers/mrk_error_detector.h"
#include "perfmarkers/product/mrk_engine_setup.h"
#include "perfmarkers/product/mrk_health_counter_logger.h"
#include "perfmarkers/product/mrk_logging_policy.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/base/mutex.h"
#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/formats/json.h"
#include "tools/kvmarkers/resilient.h"

namespace {

using namespace halvern::perflogger;

// Main hands this text to runTool. The two forms of run stand under separate usage lines, and
// toolMain leans on that split: it treats --product as the switch between them.
constexpr const char* kUsage =
    "usage: kvmarkers run [--delegate method=M,rate=R]... [--listen IDS|all] [--detector] [SCRIPT]\n"
    "\n"
    "Runs one marker operation per line of SCRIPT (standard input without it) on a marker engine.\n"
    "Blank lines and lines starting with '#' are skipped; ids are decimal or 0x-hex; a JSON\n"
    "argument is the rest of its line.\n"
    "  start ID INST [autoend] [basis=TEXT] [at=MS]   end ID INST ACTION [at=MS]\n"
    "  drop ID INST                                   point ID INST NAME [level=N] (default 7)\n"
    "  annotate ID INST KEY JSON                      tag ID INST TAG\n"
    "  module MODULE-ID JSON-OBJECT (string values)   instant ID TYPE LEVEL [ACTION] (default 51)\n"
    "  end-flagged ACTION                             end-all ID ACTION\n"
    "  sync                                           kill (ends the process with SIGKILL)\n"
    "Options:\n"
    "  --delegate method=M,rate=R  a delegate answering that sampling method and rate for every\n"
    "                              marker (repeatable); its records are printed\n"
    "  --listen IDS|all            a listener following the comma-separated marker ids (all: every\n"
    "                              marker); what it hears is printed\n"
    "  --detector                  the misuse detector with its reporter\n"
    "Output, one JSON object per line: {\"started\",...} for every start, {\"listener\",...} for\n"
    "each step the listener hears, {\"record\":{...}} for each record handed to a delegate.\n"
    "Records are processed on the calling thread, so the output follows the script.\n"
    "Exit status: 0 the script ran, 1 a bad line, 2 bad arguments.\n"
    "\n"
    "usage: kvmarkers [--container-root DIR] run --product [--policy FILE] [--counting] [--resilient]\n"
    "                 [--listen IDS|all] [--detector] [SCRIPT]\n"
    "\n"
    "Runs the script on the process marker engine as the programs set it up (the product delegate\n"
    "over the shared logging policy; FILE, when given, is applied first as resolve does) and prints\n"
    "each \"perf\" event the delegate builds as {\"perf\":{...}} (its lines may come between the\n"
    "script's own). --counting switches the marker operation counters on; at the end the health\n"
    "counters are logged once through the shared analytics logger and the command waits until the\n"
    "event is stored (kvanalytics dump --unified shows it). Exit 1 also when FILE is not JSON, the\n"
    "event store cannot be opened, or (with --counting or --resilient) the container root cannot be\n"
    "used.\n"
    "--resilient switches the crash-resilient marker storage and its critical file on: the markers\n"
    "the policy's \"crash_resiliency\" section names (and the allow-listed 0x089835C4) are mirrored\n"
    "into Caches/mrk_crash_resilient/<n>/ of the container, n being the newest run's number + 1.\n"
    "\n"
    "usage: kvmarkers [--container-root DIR] resilient-report\n"
    "\n"
    "Opens the previous run's crash-resilient files (every older run directory is removed) and\n"
    "prints {\"header\": {\"records_read\", \"records_lost\", \"expected_records\",\n"
    "\"counter_missing\", \"loss_ratio\"}, \"recovered\": [{\"marker_id\", \"instance_key\",\n"
    "\"annotations\": {key: text}}], \"marker_ids\": [...]}; files that are missing or refused give\n"
    "an empty report. Exit 0, 2 for a usage error.\n"
    "\n"
    "usage: kvmarkers [--container-root DIR] resolve [--policy FILE] [--owner ID] MARKER...\n"
    "\n"
    "Prints, for each marker id, the sampling answer of the product delegate as one JSON line:\n"
    "{\"marker_id\",\"method\",\"method_name\",\"sample_rate\",\"sample_source\",\"metadata_mask\"}.\n"
    "FILE holds the sampling configuration an upload response carries ({\"perf\": {\"version\",\n"
    "\"checksum\", \"sampling\", \"sampling_method\", \"metadata\", \"event_blocklist\", ...}}, each\n"
    "section a JSON text); it reaches the logging policy as a response would, for owner and current\n"
    "user ID (default \"0\"). Without --container-root (or KV_CONTAINER_ROOT) resolve works in a\n"
    "temporary container that it removes, so nothing stored by an earlier run applies. Exit 1 when\n"
    "FILE is not JSON.\n"
    "\n"
    "usage: kvmarkers signal --dir DIR --session-id ID [--minidump-all] SIGNAL\n"
    "\n"
    "Installs the crash signal handlers with DIR as the minidump directory and ID as the session\n"
    "id, then raises SIGNAL (a handled signal's name, e.g. SEGV or SIGSEGV) from the default action\n"
    "(core files off). The process ends by that signal, leaving DIR/Signal/ID with the signal's\n"
    "number (recording handler) or DIR/crash_report_generation_in_progress_marker (SIGABRT, and\n"
    "every signal with --minidump-all). Exit status 2 for bad arguments or an unknown signal.\n";

// Held for one whole line in emit. In the product form the delegate's sink may print while the
// script is still running, and the lock keeps its lines from being cut into the script's own.
platform::Mutex gOutputMutex;

// Writes by length, so a NUL byte inside the line does not cut it short, and flushes while still
// holding the lock. The flush per line means that what was printed is out even when the process
// ends abruptly right after it.
void emit(const std::string& line) {
  platform::MutexLock lock(gOutputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns the text with its surrounding quotes, ready to paste into a hand-built line. A bare
// string is not a JSON container, hence the fragments option; a slash stays as it is, so a/b gives
// "a/b".
std::string jsonQuoted(const std::string& text) {
  return platform::JSONSerialization::stringWithJSONObject(
      platform::str(text), platform::JSONSerialization::kWritingFragmentsAllowed |
                               platform::JSONSerialization::kWritingWithoutEscapingSlashes);
}

// Leaves the object open: callers add further fields or just the closing brace. The label is
// pasted raw, so a string label must bring its own quotes while true and false go in bare. With
// "started", "true", 5 and 0 the result is {"started":true,"marker_id":5,"instance_key":0 with no
// brace at the end.
std::string head(const char* what, const char* label, int32_t markerId, int32_t instanceKey) {
  return std::string("{\"") + what + "\":" + label + ",\"marker_id\":" + std::to_string(markerId) +
         ",\"instance_key\":" + std::to_string(instanceKey);
}

// Turns each callback into one output line through emit. Times, action ids, annotation contents
// and tag texts are not printed, so a test on this output sees that a step was heard but not those
// details.
class PrintingListener final : public MRKListener {
 public:
  void onMarkerStart(int32_t markerId, int32_t instanceKey, int64_t, bool) override {
    emit(head("listener", "\"start\"", markerId, instanceKey) + "}");
  }
  void onMarkerEnd(int32_t markerId, int32_t instanceKey, int16_t, int64_t, bool) override {
    emit(head("listener", "\"end\"", markerId, instanceKey) + "}");
  }
  void onMarkerDrop(int32_t markerId, int32_t instanceKey) override {
    emit(head("listener", "\"drop\"", markerId, instanceKey) + "}");
  }
  // The callback carries no instance key, so the line shows 0 in its place to keep the same
  // leading fields as the other listener lines.
  void onInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, const MRKAnnotations&,
                      int64_t) override {
    emit(head("listener", "\"instant\"", markerId, 0) + ",\"name\":" + jsonQuoted(typeName) +
         ",\"level\":" + std::to_string(level) + "}");
  }
  void onMarkerAnnotate(int32_t markerId, int32_t instanceKey, const std::string&, const MRKAnnotationValue&) override {
    emit(head("listener", "\"annotate\"", markerId, instanceKey) + "}");
  }
  void onMarkerTag(int32_t markerId, int32_t instanceKey, const std::string&) override {
    emit(head("listener", "\"tag\"", markerId, instanceKey) + "}");
  }
  void onMarkerPoint(int32_t markerId, const std::string& name, const MRKAnnotations&, int32_t level,
                     int32_t instanceKey, int64_t, bool) override {
    emit(head("listener", "\"point\"", markerId, instanceKey) + ",\"name\":" + jsonQuoted(name) +
         ",\"level\":" + std::to_string(level) + "}");
  }
};

// Answers the one configuration it was built with for whatever marker is asked about, so several
// --delegate options give several of these, each with its own method and rate.
class PrintingDelegate final : public MRKDelegate {
 public:
  explicit PrintingDelegate(MRKSamplingConfig config) : config_(config) {}

  MRKSamplingConfig samplingConfig(int32_t) override { return config_; }

  // Builds the whole record as a single string and emits it once, so a record is one line. Texts
  // go through jsonQuoted; numbers and booleans are written bare. The configuration passed along
  // with the record is not printed.
  void logMarker(const internal::QuickEvent& r, const MRKSamplingConfig&) override {
    std::string out = "{\"record\":{\"marker_id\":" + std::to_string(r.markerId) +
                      ",\"instance_key\":" + std::to_string(r.instanceKey) +
                      ",\"action_id\":" + std::to_string(r.actionId) +
                      ",\"duration_ns\":" + std::to_string(r.durationNs) +
                      ",\"is_instant_event\":" + (r.isInstantEvent ? "true" : "false") +
                      ",\"type_name\":" + jsonQuoted(r.typeName) + ",\"level\":" + std::to_string(r.level) +
                      ",\"restarted\":" + (r.restarted ? "true" : "false") +
                      ",\"marker_type\":" + std::to_string(r.markerType) + ",\"annotations\":[";
    // Annotations and points keep the order they have in the record. A comma goes ahead of each
    // element but the first, so an empty list prints as [].
    for (size_t i = 0; i < r.annotations.size(); ++i) {
      const auto& a = r.annotations[i];
      out += (i ? ",{\"key\":" : "{\"key\":") + jsonQuoted(a.key) + ",\"kind\":" + std::to_string(kindOf(a.value)) +
             ",\"text\":" + jsonQuoted(mrkAnnotationValueText(a.value)) + "}";
    }
    out += "],\"points\":[";
    for (size_t i = 0; i < r.points.size(); ++i) {
      out += (i ? ",{\"name\":" : "{\"name\":") + jsonQuoted(r.points[i].name) +
             ",\"level\":" + std::to_string(r.points[i].level) + "}";
    }
    out += "],\"trace_tags\":[";
    // The tags are copied and sorted so that the printed order does not hang on the order in which
    // the record's container yields them.
    std::vector<std::string> tags(r.traceTags.begin(), r.traceTags.end());
    std::sort(tags.begin(), tags.end());
    for (size_t i = 0; i < tags.size(); ++i) out += (i ? "," : "") + jsonQuoted(tags[i]);
    out += "]}}";
    emit(out);
  }

 private:
  MRKSamplingConfig config_;
};

/// Runs each task at once on the calling thread, one at a time, so that records are printed
/// in the order of the script.
class InlineExecutor final : public MRKExecutor {
 public:
  // The task is finished when add returns, so what it prints comes ahead of anything the caller
  // prints next. A task that adds another one runs it nested, in the middle of its own work.
  void add(std::function<void()> task) override { task(); }
};

// Reads the whole text as one integer or gives nullopt; there is no partial result, so "12a" and
// "" both fail. The sign is taken off before the base is chosen, so "-0x10" is -16. Digits go
// through a long long first and are then checked against T, so a magnitude above
// 9223372036854775807 is refused whatever T is.
template <typename T>
std::optional<T> parseInteger(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  int base = 10;
  // Needs at least one character after the prefix. A lone "0x" therefore stays decimal, parsing
  // stops at the x, and the end check below refuses it.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  // std::from_chars accepts a minus sign itself, so without this check "--5" would be read as -5
  // and then negated to 5, and "0x-5" would pass as well.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The parsed value cannot be negative here, since a second sign was refused, so negating it
  // cannot overflow.
  if (negative) value = -value;
  // Hex ids above INT32_MAX are the unsigned spelling of negative ids (0xFFFFFFFF is -1).
  if (base == 16 && std::is_same_v<T, int32_t> && value > std::numeric_limits<int32_t>::max() &&
      value <= std::numeric_limits<uint32_t>::max()) {
    // 0x80000000 becomes -2147483648 this way. Only int32_t gets this reading: 0xFFFF as a 16-bit
    // value is 65535 and fails the range check below, as does decimal 4294967295 for an int32_t.
    return static_cast<T>(static_cast<uint32_t>(value));
  }
  // The narrowing below is exact only because of this check: 40000 fits a long long but not an
  // int16_t, and gives nullopt instead of a wrapped value.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

// Thrown by Script and caught in runScript, which adds the line number. The reason is therefore
// written without one.
struct BadLine {
  std::string reason;
};

// Keeps the engine for the whole script and a cursor into the current line. The private helpers
// each take words off that cursor, so the order in which they are called is the order of the
// arguments on the line.
class Script {
 public:
  explicit Script(std::shared_ptr<MRK> engine) : engine_(std::move(engine)) {}

  // Takes the first word as the operation, and each branch then reads its arguments in the order
  // the usage gives. Arguments are read and checked in full before the engine is called, so a line
  // that throws BadLine has not touched the engine. A new operation should keep to that order.
  void run(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    // Points at the stream local to this call. The helpers may be used only while run is on the
    // stack; the pointer is not reset afterwards.
    rest_ = &in;
    if (op == "start") return start();
    if (op == "end") {
      // The two declarators are evaluated left to right, so ID is read ahead of INST. Passing the
      // helper calls straight to an engine function would lose that, because the evaluation order
      // of function arguments is unspecified.
      const int32_t id = id32("ID"), inst = int32("INST");
      const int16_t action = int16("ACTION");
      // Stands for "no at= given". It cannot be confused with a time from the script, since
      // milliseconds refuses negative values.
      int64_t at = -1;
      // If at= is given twice, the last one counts; a word of another kind makes the line bad.
      for (const auto& word : words()) {
        if (word.rfind("at=", 0) == 0) {
          at = milliseconds(word.substr(3));
        } else {
          throw BadLine{"unexpected '" + word + "'"};
        }
      }
      return engine_->markerEnd(id, action, inst, at);
    }
    if (op == "drop") {
      const int32_t id = id32("ID"), inst = int32("INST");
      // Checked before the engine call, so a line with stray words at its end is refused without
      // dropping the marker.
      done();
      return engine_->markerDrop(id, inst);
    }
    if (op == "point") {
      const int32_t id = id32("ID"), inst = int32("INST");
      const std::string name = word("NAME");
      // Used when no level= word follows the name; of several, the last counts.
      int32_t level = 7;
      for (const auto& word : words()) {
        if (word.rfind("level=", 0) != 0) throw BadLine{"unexpected '" + word + "'"};
        auto parsed = parseInteger<int32_t>(word.substr(6));
        if (!parsed) throw BadLine{"level must be an integer"};
        level = *parsed;
      }
      // A point line has no at= word, so the time is passed as -1, as for a start or end without
      // one.
      return engine_->markerPoint(id, name, level, inst, -1);
    }
    if (op == "annotate") {
      const int32_t id = id32("ID"), inst = int32("INST");
      const std::string key = word("KEY");
      // Fragments are allowed, so a bare 42, true or "text" is accepted as well as an array. KEY
      // is a single word and the JSON is whatever follows it, spaces included.
      MRKAnnotationValue value = mrkAnnotationValueFromObject(json(true));
      // JSON can be well formed and still have no annotation value; this is where such input turns
      // into a bad line and not into an empty annotation.
      if (value.code() == MRKAnnotationValue::kNone) {
        throw BadLine{"not an annotation value (a string, number, bool or non-empty array of them)"};
      }
      return engine_->markerAnnotate(id, key, std::move(value), inst);
    }
    if (op == "tag") {
      const int32_t id = id32("ID"), inst = int32("INST");
      const std::string tag = word("TAG");
      done();
      return engine_->markerTag(id, tag, inst);
    }
    if (op == "module") {
      const int32_t module = int32("MODULE-ID");
      // No bare fragments here. A top-level array parses as JSON but fails the cast and is refused
      // on the next line.
      auto object = platform::cast<platform::Dictionary>(json(false));
      if (!object) throw BadLine{"JSON-OBJECT must be a JSON object"};
      std::map<std::string, std::string> annotations;
      // The callback only notes a value that is not a string; the line is refused after the
      // enumeration has ended, so nothing is thrown through it. An empty object leaves the flag
      // true and sets an empty map.
      bool allStrings = true;
      object->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
        auto text = platform::cast<platform::String>(value);
        if (!text) allStrings = false;
        else annotations[platform::describe(key)] = text->utf8();
      });
      if (!allStrings) throw BadLine{"module annotation values must be strings"};
      // Reached only when the values are all strings, so the engine gets the complete set or, for
      // a bad line, nothing.
      return engine_->setModuleAnnotations(module, annotations);
    }
    if (op == "instant") {
      const int32_t id = id32("ID");
      const std::string type = word("TYPE");
      const int32_t level = int32("LEVEL");
      // ACTION is optional. None selects the call without an action, one selects the call that
      // carries it, and with two or more the second word is the one reported as unexpected.
      auto rest = words();
      if (rest.size() > 1) throw BadLine{"unexpected '" + rest[1] + "'"};
      if (rest.empty()) return engine_->logInstantEvent(id, type, level, MRKAnnotations{});
      // Parsed directly and not through int16, because the word has already been taken off the
      // line by words.
      auto action = parseInteger<int16_t>(rest[0]);
      if (!action) throw BadLine{"ACTION must be a 16-bit integer"};
      return engine_->logInstantEvent(id, type, level, *action, {});
    }
    if (op == "end-flagged") {
      const int16_t action = int16("ACTION");
      done();
      return engine_->endFlaggedMarkers(action);
    }
    if (op == "end-all") {
      const int32_t id = id32("ID");
      const int16_t action = int16("ACTION");
      done();
      return engine_->markerEndAllInstances(id, action);
    }
    if (op == "sync") {
      done();
      // Lets a script wait for the engine at a chosen line, not only at the end, where the caller
      // does it after the last line.
      return engine_->synchronize();
    }
    if (op == "kill") {
      // Checked first, so that "kill" with a stray word is reported as a bad line and does not end
      // the process.
      done();
      // Dies as a killed extension does: nothing is flushed or closed but what is printed.
      std::fflush(stdout);
      // SIGKILL cannot be caught and runs no exit handlers, so text still in the stdio buffers
      // would be lost without these flushes.
      std::fflush(stderr);
      ::kill(::getpid(), SIGKILL);
    }
    throw BadLine{"unknown operation '" + op + "'"};
  }

 private:
  // The optional words may come in any order, with the last of a repeated one counting. The
  // "started" line is printed after the engine call has returned, so lines printed during that
  // call, such as a listener's, come ahead of it.
  void start() {
    const int32_t id = id32("ID"), inst = int32("INST");
    int autoEnd = 0;
    std::optional<std::string> basis;
    int64_t at = -1;
    for (const auto& word : words()) {
      if (word == "autoend") {
        autoEnd = 1;
      } else if (word.rfind("basis=", 0) == 0) {
        basis = word.substr(6);
      } else if (word.rfind("at=", 0) == 0) {
        at = milliseconds(word.substr(3));
      } else {
        throw BadLine{"unexpected '" + word + "'"};
      }
    }
    // The choice rests on whether basis= was given and not on its text: "basis=" with nothing
    // after it still takes the sampling-basis call, with an empty string.
    const bool started = basis ? engine_->markerStartWithSamplingBasis(id, autoEnd, *basis, inst, at)
                               : engine_->markerStartWithAutoEnd(id, autoEnd, inst, at);
    emit(head("started", started ? "true" : "false", id, inst) + "}");
  }

  // Words end at white space, so a name, key or tag from a script cannot contain a space. The
  // argument's name is passed in for the message about a missing one.
  std::string word(const char* what) {
    std::string out;
    if (!(*rest_ >> out)) throw BadLine{std::string("missing ") + what};
    return out;
  }
  // Reads to the end of the line, so no other argument can be read after it. The optional words
  // are looped over from the returned copy.
  std::vector<std::string> words() {
    std::vector<std::string> out;
    std::string w;
    while (*rest_ >> w) out.push_back(w);
    return out;
  }
  // For operations without optional words: succeeds only when nothing but white space is left.
  void done() {
    std::string extra;
    if (*rest_ >> extra) throw BadLine{"unexpected '" + extra + "'"};
  }
  int32_t id32(const char* what) {
    auto value = parseInteger<int32_t>(word(what));
    if (!value) throw BadLine{std::string(what) + " must be a 32-bit integer (decimal or 0x-hex)"};
    return *value;
  }
  // Reads exactly as id32 does, so instance keys, levels and module ids may also be written in
  // hexadecimal, and 0xFFFFFFFF is -1 here too.
  int32_t int32(const char* what) { return id32(what); }
  // Accepts -32768 to 32767. The unsigned hex spelling is not available at this width, so -1 has
  // to be written as -1 or -0x1.
  int16_t int16(const char* what) {
    auto value = parseInteger<int16_t>(word(what));
    if (!value) throw BadLine{std::string(what) + " must be a 16-bit integer"};
    return *value;
  }
  // Refusing negative times keeps -1 free as the callers' mark for an absent at=. An empty value
  // fails too, since parseInteger gives nullopt for it.
  static int64_t milliseconds(const std::string& text) {
    auto value = parseInteger<int64_t>(text);
    if (!value || *value < 0) throw BadLine{"at= takes non-negative milliseconds"};
    return *value;
  }
  // Consumes the rest of the line, which is why JSON has to be the last argument of an operation.
  // The flag decides whether a bare scalar may stand alone at the top level.
  platform::Id json(bool fragments) {
    std::string text;
    std::getline(*rest_, text);
    // Tells an absent argument from a malformed one, so each gets its own message.
    if (text.find_first_not_of(" \t") == std::string::npos) throw BadLine{"missing JSON"};
    platform::Id value = platform::JSONSerialization::JSONObjectWithData(
        text, fragments ? platform::JSONSerialization::kFragmentsAllowed : 0);
    if (!value) throw BadLine{"not valid JSON"};
    return value;
  }

  std::shared_ptr<MRK> engine_;
  // Borrowed from run and valid only during that call; null until the first line is run.
  std::istringstream* rest_ = nullptr;
};

// For functions that return an exit status: the message is printed here and the status handed
// back, where throwing UsageError would leave the function instead.
int usageError(const std::string& message) { return printUsageError("kvmarkers", message); }

// Both parts are required, in either order: "rate=100,method=1" gives method 1 and rate 100. A
// part that is empty, unknown or not an integer makes the whole text invalid, and the caller then
// reports it as a usage error.
std::optional<MRKSamplingConfig> parseDelegate(const std::string& text) {
  MRKSamplingConfig config;
  bool method = false, rate = false;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.rfind("method=", 0) == 0) {
      auto value = parseInteger<int32_t>(part.substr(7));
      if (!value) return std::nullopt;
      config.method = *value;
      method = true;
    } else if (part.rfind("rate=", 0) == 0) {
      auto value = parseInteger<int32_t>(part.substr(5));
      if (!value) return std::nullopt;
      config.sampleRate = *value;
      rate = true;
    } else {
      return std::nullopt;
    }
  }
  // The two flags are needed because the configuration's own initial values cannot show whether a
  // part was given.
  if (!method || !rate) return std::nullopt;
  return config;
}

/// Runs the script's lines on the engine; 0, or 1 after naming a bad line.
int runScript(std::istream& input, const std::shared_ptr<MRK>& engine) {
  // One Script serves the whole input. It carries no state from line to line but the engine, so
  // what a line means does not depend on earlier lines being parsed.
  Script script(engine);
  std::string line;
  // Blank and comment lines are counted too, so the number in a message is the line's position in
  // the input.
  for (size_t number = 1; std::getline(input, line); ++number) {
    // The carriage return is in the set so that an empty line with a CRLF ending is skipped like
    // any other blank one.
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // Matters for the JSON operations, which take the rest of the line as it is: a leftover
    // carriage return would make an absent argument look like malformed JSON, as json looks only
    // for spaces and tabs.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      // The script stops at the first bad line. What earlier lines did to the engine stands, and
      // later lines are not run.
      script.run(line);
    } catch (const BadLine& bad) {
      std::fprintf(stderr, "kvmarkers: line %zu: %s\n", number, bad.reason.c_str());
      return 1;
    }
  }
  return 0;
}

/// Ends the process once its output is out: the process engine, the analytics queues and their
/// threads stay as they are, as an extension is ended (no static destructor runs under them).
[[noreturn]] void finishProcess(int status) {
  // A failed flush means that the output did not get out, so success becomes 1. A status that
  // already reports a failure is kept.
  if (std::fflush(stdout) != 0 && status == 0) status = 1;
  std::fflush(stderr);
  // Runs no destructors or exit handlers, so whatever must be cleaned up or waited for has to be
  // done before this function is called.
  std::_Exit(status);
}

// Does not return, although its type says int; that lets toolMain write "return finish(...)"
// beside its ordinary returns.
int finish(int status) { finishProcess(status); }

/// Prints each "perf" event the product delegate hands to its sink.
class PerfPrinter final : public QMAnalyticsLoggerBatched {
 public:
  // Batched and immediate events print alike, so the output does not tell by which of the two
  // calls an event came.
  void logEvent(const platform::Ref<QMAnalyticsEvent>& event) override { print(event); }
  void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) override { print(event); }

 private:
  static void print(const platform::Ref<QMAnalyticsEvent>& event) {
    // The event's name becomes the key as it stands, with no escaping, and its extra fields become
    // the value. It goes through emit and so shares the lock with the script's own lines.
    emit("{\"" + event->name() + "\":" + platform::JSONSerialization::stringWithJSONObject(event->extra()) + "}");
  }
};

/// Reads a policy FILE and hands it to the logging policy as an upload response would (listener
/// 149). Returns 0, or the exit status after printing why.
int applyPolicyFile(const std::string& path, const std::string& owner) {
  // 16 << 20 is 16777216 bytes, that is 16 MiB; the limit is passed to the read itself.
  constexpr uint64_t kMaxPolicyBytes = 16 << 20;
  platform::Ref<platform::Error> error;
  const std::optional<std::string> text = platform::fs::readFile(path, {.maxBytes = kMaxPolicyBytes}, &error);
  if (!text) {
    // The error may be null, so there is a fallback text. The temporary strings behind c_str()
    // live until the end of the full expression, which covers the fprintf call.
    std::fprintf(stderr, "kvmarkers: policy: %s\n",
                 error ? error->localizedDescription().c_str() : ("cannot read " + path).c_str());
    return 1;
  }
  auto configuration = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*text));
  if (!configuration) {
    std::fprintf(stderr, "kvmarkers: policy '%s' is not a JSON object\n", path.c_str());
    return 1;
  }
  // A configuration without a "perf" object, or one without a text checksum, is still handed on,
  // with a null checksum.
  auto perf = platform::cast<platform::Dictionary>(configuration->objectForKey("perf"));
  auto checksum = perf ? platform::cast<platform::String>(perf->objectForKey("checksum")) : nullptr;
  // The same id is given as the owner and as the current user. A return of 0 then says that the
  // file was handed over, not that the policy adopted it.
  mrkPolicyConfigListener(configuration, platform::str(owner), owner, checksum);
  return 0;
}

// A method without a name gives a JSON null, not an empty string, so the field is present in
// either case.
std::string resolutionLine(int32_t markerId, const MRKSamplingConfig& c) {
  const char* name = mrkSamplingMethodName(c.method);
  return "{\"marker_id\":" + std::to_string(markerId) + ",\"method\":" + std::to_string(c.method) +
         ",\"method_name\":" + (name ? jsonQuoted(name) : std::string("null")) +
         ",\"sample_rate\":" + std::to_string(c.sampleRate) +
         ",\"sample_source\":" + std::to_string(c.sampleSource) +
         ",\"metadata_mask\":" + std::to_string(c.metadataMask) + "}";
}


/// `kvmarkers resolve`.
int resolveCommand(const std::vector<std::string>& operands, const CommandLine& line, bool containerNamed) {
  // The markers are all parsed before a container is made or the policy file read, so a usage
  // error has no effect on disk.
  std::optional<std::string> policy;
  for (const GivenOption* given : line.each("--policy")) policy = *given->value;
  const std::string owner = line.lastOr("--owner", "0");
  std::vector<int32_t> markers;
  for (const std::string& operand : operands) {
    auto id = parseInteger<int32_t>(operand);
    if (!id) return usageError("a MARKER is a 32-bit id (decimal or 0x-hex), not '" + operand + "'");
    markers.push_back(*id);
  }
  if (markers.empty()) return usageError("resolve needs at least one MARKER");
  // A container that lives as long as the command: resolve keeps nothing it stored.
  std::optional<platform::TemporaryContainerRoot> temporary;
  // Must be in place before the policy is applied, as that may store things in the container. It
  // is a local, so it is removed when this function returns; ending the process from in here would
  // leave it behind.
  if (!containerNamed) temporary.emplace("kvmarkers");
  if (policy) {
    if (int status = applyPolicyFile(*policy, owner)) return status;
  }
  // Asked only after the policy file has been applied, so the answers reflect it. One line is
  // printed per operand in the order given, and a repeated marker is printed again.
  auto delegate = mrkProductDelegate();
  for (int32_t id : markers) emit(resolutionLine(id, delegate->samplingConfig(id)));
  return 0;
}

/// `kvmarkers run --product`: the script on the process engine as the programs set it up.
int runProduct(std::istream& input, const std::optional<std::string>& policy, bool counting,
               const std::optional<std::vector<int32_t>>& listen, bool detector) {
  // The health event must stay in the store for `kvanalytics dump`: this tool never uploads (an
  // upload cycle started by the logger would move the event into an upload row).
  if (counting) {
    // Comes before anything that could log an event, and sync returns only when the block has run,
    // so uploads are already paused when the engine is made. The set-up call is first because the
    // trigger is taken from what it prepares.
    KVAnalyticsSharedQueue()->sync([] {
      KVAnalyticsEnsureUploadSetUp();
      KVAnalyticsUploadTrigger().uploadsPaused = true;
    });
  }
  if (policy) {
    // Applied before the engine exists, so the first marker is already sampled by it. A failure
    // ends the run before any script line.
    if (int status = applyPolicyFile(*policy, "0")) return status;
  }
  // The shared_ptr is itself on the heap and not deleted, so the printer stays alive for threads
  // that may still hand it events while the process is ending.
  static const auto* printer = new std::shared_ptr<PerfPrinter>(std::make_shared<PerfPrinter>());
  // Set before the shared engine is made, so the sink is there from the first event on.
  corvane::perflogger::mrkSetPerfEventLogger(*printer);
  // Made here, with its set-up; the set-up reads the counting switch, so counting goes on after.
  std::shared_ptr<MRK> engine = mrkSharedLoggerOnce();
  if (counting) {
    mrkSetOperationCounting(true);
    mrkSetOperationCounterSize(400);
  }
  // Listener and detector are attached before the script runs, so its first line is already
  // observed.
  if (listen) engine->addListener(std::make_shared<PrintingListener>(), *listen);
  if (detector) {
    engine->setInstrumentationListener(std::make_shared<MRKInstrumentationErrorDetectorListener>(
        std::vector<std::shared_ptr<MRKInstrumentationErrorListener>>{
            std::make_shared<KVMRKInstrumentationErrorReporter>()}));
  }
  // A bad line returns here, before the health counters are logged; with --counting nothing is
  // stored for such a run.
  if (int status = runScript(input, engine)) return status;
  // The caller ends the process as soon as this function returns, so the engine's outstanding work
  // has to be waited for here. It also comes before the counters are logged, so they are taken
  // after the script's operations.
  engine->synchronize();
  if (!counting) return 0;

  // The health counters go through the shared analytics logger to the core logger: resume its
  // queue as a host does once started, log, and wait until the store has committed the event.
  KVAnalyticsCoreLogger::sharedAnalyticsCoreLogger()->resumeAnalyticsQueue();
  KVMRKHealthCounterLogger::sharedInstance()->logCounters();
  // An empty block used as a barrier: work already put on the queue runs ahead of it. Blocks which
  // that work queues in turn get their place ahead of the commit below.
  KVAnalyticsSharedQueue()->sync([] {});
  bool open = false;
  std::string why;
  // The locals can be captured by reference because sync does not return until the block has
  // ended. The failure text is read in the same block as the open attempt, so it belongs to that
  // attempt.
  KVAnalyticsSharedQueue()->sync([&] {
    KVAnalyticsUnifiedStoreCommit();
    open = KVAnalyticsUnifiedStoreOpenIfNeeded();
    if (!open) why = KVAnalyticsUnifiedStoreOpenFailure();
  });
  if (!open) {
    std::fprintf(stderr, "kvmarkers: the analytics event store cannot be opened%s; the health counters are not stored\n",
                 why.empty() ? "" : (" (" + why + ")").c_str());
    return 1;
  }
  return 0;
}

/// `kvmarkers signal`: installs the handlers and raises the signal; returns only on a usage error
/// or when the signal did not end the process.
int raiseUnderHandlers(const std::vector<std::string>& operands, const CommandLine& line) {
  // The arguments are all checked first; only then are the signal action and the core limit
  // changed, so a usage error leaves the process as it was.
  std::optional<std::string> dir;
  for (const GivenOption* given : line.each("--dir")) dir = *given->value;
  std::optional<std::string> sessionId;
  for (const GivenOption* given : line.each("--session-id")) sessionId = *given->value;
  std::optional<std::string> signalName;
  const bool minidumpAll = line.has("--minidump-all");
  if (operands.size() > 1) return usageError("more than one signal");
  if (!operands.empty()) signalName = operands[0];
  // An empty directory is refused like a missing one, since the handlers would have nowhere to
  // write.
  if (!dir || dir->empty()) return usageError("signal needs --dir DIR");
  if (!sessionId) return usageError("signal needs --session-id ID");
  if (!signalName) return usageError("signal needs a SIGNAL name");
  const std::optional<perfmarkers::HandledSignal> handled = perfmarkers::handledSignalNamed(*signalName);
  if (!handled) return usageError("unknown signal '" + *signalName + "' (a handled signal's name, e.g. SEGV)");

  // Start from the default action whatever this process inherited (a shell may have it ignored),
  // and write no core file for a crash made on purpose.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // Has to come before the handlers are installed: done afterwards, it would put the default
  // action back in place of the new handler for this signal.
  sigaction(handled->number, &defaults, nullptr);
  const struct rlimit noCore {0, 0};
  // Sets the soft and the hard limit to 0 for the rest of the process's life.
  setrlimit(RLIMIT_CORE, &noCore);

  perfmarkers::CrashSignalHandlerOptions handlerOptions;
  handlerOptions.minidumpDirectory = *dir;
  handlerOptions.useMinidumpForAllSignals = minidumpAll;
  // The error number is read at once in the failure branch, before another library call can
  // overwrite it.
  if (!perfmarkers::installCrashSignalHandlers(handlerOptions)) {
    std::fprintf(stderr, "kvmarkers: cannot install the signal handlers: %s\n", platform::fs::errnoText(errno).c_str());
    return 1;
  }
  // The recording handler uses this name for the file it leaves, so it must be set before the
  // signal is raised.
  perfmarkers::setSignalRecordFileName(*sessionId);
  // Returns only if the process survived the signal and its handler has returned, so the lines
  // below are the failure case.
  raise(handled->number);
  std::fprintf(stderr, "kvmarkers: %s did not end the process\n", handled->name);
  return 1;
}

// Chooses the command and, for run, collects the options before an engine is made. The resolve,
// resilient-report and product paths end through finish, without static destructors; signal and
// the plain run return normally when they return at all.
int toolMain() {
  // The command as runTool read it: its operands, and its options asked by name.
  const CommandLine& line = toolCommandLine();
  // Done before any command is looked at, so the container is not used under a different root
  // first.
  if (auto bad = platform::Container::setRootFromArguments(line.all(platform::Container::kRootArgument))) throw UsageError{*bad};
  // Named when the environment or the command line names it.
  const bool containerNamed = std::getenv(platform::Container::kRootEnvironmentVariable) != nullptr ||
                              line.last(platform::Container::kRootArgument) != nullptr;
  // An operand without a command means that the words stood after "--", which gets its own
  // message.
  if (line.command.empty()) return usageError(line.operands.empty() ? "missing command" : "the command comes before '--'");
  const std::string& command = line.command[0];
  const std::vector<std::string>& operands = line.operands;
  if (command == "signal") return raiseUnderHandlers(operands, line);
  // The argument is evaluated before finish is entered, so resolveCommand has returned and its
  // temporary container is gone by the time the process is ended.
  if (command == "resolve") return finish(resolveCommand(operands, line, containerNamed));
  if (command == "resilient-report") {
    if (!operands.empty()) return usageError("resilient-report takes no argument, not '" + operands[0] + "'");
    return finish(kvmarkers::resilientReportCommand());
  }
  // run: its two forms' options (the parser has refused a mix of the two)

  std::vector<MRKSamplingConfig> delegates;
  // Left unset when --listen is not given, which means that no listener is attached at all.
  std::optional<std::vector<int32_t>> listen;
  const bool detector = line.has("--detector");
  const bool product = line.has("--product");
  const bool counting = line.has("--counting");
  const bool resilient = line.has("--resilient");
  std::optional<std::string> policy;
  for (const GivenOption* given : line.each("--policy")) policy = *given->value;
  std::optional<std::string> scriptPath;
  // Each --delegate adds a delegate, in the order given, while a repeated --policy or --listen
  // replaces the earlier one.
  for (const std::string& value : line.all("--delegate")) {
    auto config = parseDelegate(value);
    if (!config) return usageError("--delegate needs method=M,rate=R (integers), not '" + value + "'");
    delegates.push_back(*config);
  }
  for (const GivenOption* given : line.each("--listen")) {
    const std::string& value = *given->value;
    std::vector<int32_t> ids;
    if (value == "all") {
      // "all" becomes the single id 0, so "--listen 0" asks the engine for the same thing.
      ids.push_back(0);
    } else {
      std::istringstream in(value);
      std::string part;
      while (std::getline(in, part, ',')) {
        // "5,0x10" gives the ids 5 and 16; an empty part, as in "5,,6", is refused along with the
        // whole option.
        auto id = parseInteger<int32_t>(part);
        if (!id) return usageError("--listen takes comma-separated marker ids or 'all', not '" + value + "'");
        ids.push_back(*id);
      }
    }
    listen = ids;
  }
  if (operands.size() > 1) return usageError("more than one script");
  if (!operands.empty()) scriptPath = operands[0];

  // A script file is read whole through the one bounded read: a folder, a FIFO, a device or a file
  // over the cap is refused before a byte is read (standard input is for a script fed as it runs).
  constexpr uint64_t kMaxScriptBytes = 16ull << 20;
  // Declared outside the branch because the input reference below may be bound to it until the
  // script has been run.
  std::istringstream file;
  if (scriptPath) {
    platform::Ref<platform::Error> error;
    std::optional<std::string> text = platform::fs::readFile(*scriptPath, {.maxBytes = kMaxScriptBytes}, &error);
    if (!text) {
      std::fprintf(stderr, "kvmarkers: %s\n",
                   error ? error->localizedDescription().c_str() : ("cannot read " + *scriptPath).c_str());
      // An unreadable script gives status 1 and not 2: the command line was valid, its input was
      // missing.
      return 1;
    }
    file.str(std::move(*text));
  }
  // Only a reference to one of the two streams is taken, so runScript reads a file and standard
  // input through the same code.
  std::istream& input = scriptPath ? static_cast<std::istream&>(file) : std::cin;
  // Before the engine is made: its set-up installs the listener on the shared storage.
  kvmarkers::gResilient = resilient;
  if (product) {
    // The counters and the resilient storage are there to be stored: without a usable container
    // root, its line alone and nothing run.
    if ((counting || resilient) && platform::reportUnusableContainerRoot()) return finish(1);
    return finish(runProduct(input, policy, counting, listen, detector));
  }
  // The product-only options are refused here, before the private engine is made, as nothing below
  // would act on them.
  if (policy || counting || resilient) return usageError("--policy, --counting and --resilient go with --product");

  // A fresh engine of this tool's own, separate from the process engine that the product form
  // uses. Its executor runs tasks on this thread, which keeps records in script order.
  std::shared_ptr<MRK> engine = MRK::create(std::make_unique<InlineExecutor>());
  // Without --delegate there is no delegate, so no record lines are printed, though "started" and
  // listener lines still are.
  for (const auto& config : delegates) engine->addDelegate(std::make_shared<PrintingDelegate>(config));
  if (listen) engine->addListener(std::make_shared<PrintingListener>(), *listen);
  if (detector) {
    engine->setInstrumentationListener(std::make_shared<MRKInstrumentationErrorDetectorListener>(
        std::vector<std::shared_ptr<MRKInstrumentationErrorListener>>{
            std::make_shared<KVMRKInstrumentationErrorReporter>()}));
  }
  if (int status = runScript(input, engine)) return status;
  engine->synchronize();
  return 0;
}

}  // namespace

// toolMain takes no arguments because it asks toolCommandLine for what runTool has read, so it has
// to be called from within runTool.
int main(int argc, char** argv) {
  return runTool("kvmarkers", kUsage, argc, argv, [] { return toolMain(); });
}
