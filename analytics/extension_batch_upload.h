// The extension batch uploader behind socket 0x40D12708 ("AnalyticsForExtensionsBatchUploaderSocket"),
// which the extension logger's flush hands each batch to.
#pragma once

#include "analytics/analytics_batch.h"
#include "analytics/analytics_logging.h"
#include "analytics/experiment_values.h"

/// The uploader's signature: (batch, the logger's settings, completion (success, error)).
using KVAnalyticsExtensionBatchUploadFunction = void(const platform::Ref<KVAnalyticsBatch>& batch,
                                                     const KVAnalyticsExperimentValues* experimentValues,
                                                     const KVAnalyticsFlushCompletion& completion);

/// Registry function 13. The upload over the network is not part of this build: it sends nothing
/// and answers (false, error "KVAnalyticsForExtensions" 1, "The batch uploader is not available."),
/// so batches stay in the store for a later upload.
void KVAnalyticsExtensionBatchUpload(const platform::Ref<KVAnalyticsBatch>& batch,
                                     const KVAnalyticsExperimentValues* experimentValues,
                                     const KVAnalyticsFlushCompletion& completion);
