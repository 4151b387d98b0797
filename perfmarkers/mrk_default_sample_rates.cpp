// The default sample-rate lookup order; the two tables are generated (see the header).
#include "perfmarkers/mrk_default_sample_rates.h"

namespace halvern::perflogger {

int32_t mrkDefaultSampleRate(int32_t markerId) {
  const int32_t marker = mrkDefaultMarkerSampleRate(static_cast<uint32_t>(markerId));
  if (marker != -1) return marker;
  const int32_t module = mrkDefaultModuleSampleRate(markerId >> 16);
  return module != -1 ? module : kMRKDefaultSampleRateFallback;
}

}  // namespace halvern::perflogger
