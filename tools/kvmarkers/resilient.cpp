// `kvmarkers resilient-report` and the storage switch of kvmarkers' registry.
#include "tools/kvmarkers/resilient.h"

#include <algorithm>
#include <cstdio>

#include "perfmarkers/crash_resilient_storage.h"
#include "platform/formats/json.h"
#include "platform/objects/utf8.h"

namespace kvmarkers {
namespace {

using namespace halvern::perflogger;

// A JSON string of text read from an earlier run's files, which need not be UTF-8.
void appendText(std::string& out, const std::string& text) {
  // The repair comes before the quoting, so the literal is built from valid UTF-8 whatever bytes
  // the earlier run left behind.
  platform::JSONSerialization::appendStringLiteral(out, platform::utf8Repaired(text),
                                                   platform::JSONSerialization::kWritingWithoutEscapingSlashes);
}

// The object is put together by hand: numbers go in through to_string and text through appendText,
// which supplies the quotes and escapes.
std::string reportJSON(const MRKResilientStorageReport& report, const std::unordered_set<int32_t>& ids) {
  char ratio[32];
  // Nine significant digits are enough to give back any 32-bit float exactly, and the longest such
  // text fits well within the 32 bytes.
  std::snprintf(ratio, sizeof ratio, "%.9g", static_cast<double>(report.lossRatio));
  std::string out = "{\"header\":{\"records_read\":" + std::to_string(report.recordsRead) +
                    ",\"records_lost\":" + std::to_string(report.recordsLost) +
                    ",\"expected_records\":" + std::to_string(report.expectedRecords) +
                    ",\"counter_missing\":" + std::to_string(report.counterMissing) + ",\"loss_ratio\":" + ratio +
                    "},\"recovered\":[";
  for (size_t i = 0; i < report.recoveredMarkers.size(); ++i) {
    const MRKResilientMarkerRecord& record = report.recoveredMarkers[i];
    // The comma goes before an entry, not after it, so the first has none and the list ends
    // without a stray one.
    out += (i ? ",{\"marker_id\":" : "{\"marker_id\":") + std::to_string(record.markerId) +
           ",\"instance_key\":" + std::to_string(record.instanceKey) + ",\"annotations\":{";
    for (size_t j = 0; j < record.annotations.size(); ++j) {
      if (j) out += ',';
      appendText(out, record.annotations[j].key);
      out += ':';
      appendText(out, mrkAnnotationValueText(record.annotations[j].value));
    }
    out += "}}";
  }
  // An unordered_set has no fixed order; sorting makes equal sets print alike, so {7, -2, 3} gives
  // [-2,3,7].
  std::vector<int32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  out += "],\"marker_ids\":[";
  for (size_t i = 0; i < sorted.size(); ++i) out += (i ? "," : "") + std::to_string(sorted[i]);
  return out + "]}";
}

}  // namespace

bool resilientSwitch() { return gResilient; }

int resilientReportCommand() {
  // The previous run is read as the run that wrote it was configured: storage and critical file on.
  gResilient = true;
  MRKResilientStorageReport report;
  std::unordered_set<int32_t> ids;
  // When no previous run can be opened, report and ids keep their initial state, and the same JSON
  // shape is still printed.
  if (auto previous = resilience::mrkResilientPreviousRunStorage(resilience::kCrashResilientStorageName)) {
    report = previous->readReport();
    ids = previous->markerIds();
  }
  const std::string out = reportJSON(report, ids);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace kvmarkers
