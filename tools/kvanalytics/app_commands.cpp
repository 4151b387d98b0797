#include "tools/kvanalytics/app_commands.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analytics/app/application_analytics.h"
#include "analytics/corelogger/core_logger.h"
#include "analytics/store/unified_event_store.h"
#include "platform/cli/tool_main.h"
#include "platform/dispatch/application.h"
#include "platform/formats/json.h"
#include "tools/kvanalytics/core_commands.h"
#include "tools/kvanalytics/store_commands.h"

namespace {

// The shared application analytics object as the core logger's shared getter hands it out, over
// a core logger whose queue runs at once.
std::shared_ptr<QMApplicationAnalytics> sharedApplicationAnalytics() {
  (void)kvanalyticsMakeCoreLogger(false, true);
  return std::dynamic_pointer_cast<QMApplicationAnalytics>(
      std::const_pointer_cast<platform::Object>(KVAnalyticsSharedLoggers::sharedAnalytics()));
}

// `--extra` takes JSON plus the bare words Infinity, -Infinity and NaN as values (JSON itself
// cannot spell them, and the event must be shown to store them as 0). Each such word outside a
// string becomes a marker string that is swapped for the number after parsing.
constexpr const char* kNonFiniteMarker = "@@kvanalytics-non-finite@@";

platform::Ref<platform::Dictionary> parseExtra(const std::string& text) {
  std::string json;
  std::vector<double> values;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      json += c;
      if (c == '\\' && i + 1 < text.size()) {
        json += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    const std::string_view rest(text.data() + i, text.size() - i);
    for (auto [word, value] : {std::pair<std::string_view, double>{"-Infinity", -INFINITY},
                               {"Infinity", INFINITY}, {"NaN", NAN}}) {
      if (rest.starts_with(word)) {
        json += "\"" + std::string(kNonFiniteMarker) + std::to_string(values.size()) + "\"";
        values.push_back(value);
        i += word.size();
        break;
      }
    }
    if (i < text.size()) json += text[i];
    else break;
  }
  auto parsed = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(json));
  if (!parsed || values.empty()) return parsed;
  auto result = platform::cast<platform::MutableDictionary>(parsed->mutableCopy());
  auto keys = parsed->allKeys();
  for (size_t k = 0; k < keys->count(); ++k) {
    const platform::Id& key = keys->objectAtIndex(k);
    auto text = platform::cast<platform::String>(parsed->objectForKey(key));
    if (!text || !text->utf8().starts_with(kNonFiniteMarker)) continue;
    const size_t index = std::stoul(text->utf8().substr(std::string_view(kNonFiniteMarker).size()));
    result->setObject(platform::num(values[index]), key);
  }
  return result;
}

int finish() {
  if (!kvanalyticsWaitForCommit()) return 1;
  std::printf("committed\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int appLogCommand(const std::vector<std::string>& operands, const CommandLine& line) {
  if (operands.size() != 1) return usageError("app-log needs one event name");
  const std::string& name = operands[0];
  std::optional<std::string> module;
  for (const GivenOption* given : line.each("--module")) module = *given->value;
  platform::Ref<platform::Dictionary> extra;
  for (const GivenOption* given : line.each("--extra")) {
    extra = parseExtra(*given->value);
    if (!extra) return usageError("--extra needs a JSON object (Infinity, -Infinity and NaN allowed as values), not '" + *given->value + "'");
  }
  const bool immediate = line.has("--immediate");
  auto analytics = sharedApplicationAnalytics();
  if (!analytics) {
    std::fprintf(stderr, "kvanalytics: no application analytics object in this registry\n");
    return 1;
  }
  auto event = QMAnalyticsEventMake(name, module);
  if (extra) event->addEntriesFromDictionary(extra);
  if (immediate) {
    analytics->logEventImmediately(event);
  } else {
    analytics->logEvent(event);
  }
  return finish();
}

int appTimeSpentCommand(const std::vector<std::string>& operands) {
  if (operands.empty()) return usageError("app-time-spent needs at least one time");
  std::vector<double> times;
  for (const std::string& text : operands) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0) {
      return usageError("app-time-spent needs times in seconds since 1970, not " + text);
    }
    times.push_back(seconds);
  }
  auto analytics = sharedApplicationAnalytics();
  if (!analytics) {
    std::fprintf(stderr, "kvanalytics: no application analytics object in this registry\n");
    return 1;
  }
  // Making the object began a session, whose tracker reset hops onto the processing queue twice:
  // let it land first, or it could clear the window the pings open.
  for (int hop = 0; hop < 2; ++hop) QMAnalyticsProcessingQueue::shared()->underlyingQueue()->sync([] {});
  for (double seconds : times) analytics->logTimeSpentForModule("app", seconds);
  // The pings reach the tracker through the analytics queue, then its processing queue: let both
  // run them before the resign saves the window.
  KVAnalyticsSharedQueue()->sync([] {});
  QMAnalyticsProcessingQueue::shared()->underlyingQueue()->sync([] {});
  platform::Application::shared().setApplicationState(platform::ApplicationState::Inactive);
  return finish();
}
