// The extension batch uploader in its least form.
#include "analytics/extension_batch_upload.h"

void KVAnalyticsExtensionBatchUpload(const platform::Ref<KVAnalyticsBatch>&, const KVAnalyticsExperimentValues*,
                                     const KVAnalyticsFlushCompletion& completion) {
  if (!completion) return;
  completion(false, platform::Error::make("KVAnalyticsForExtensions", 1,
                                          platform::dict({{"NSUnderlyingErrorKey", "The batch uploader is not available."}})));
}
