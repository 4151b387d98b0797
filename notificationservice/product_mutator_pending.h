// Stand-in for the product content mutator ("lumora_notification_service_extension") until it is
// built: the registry keeps its record in the content-mutator socket, and its should-run function
// answers NO, so the pipeline skips it (point "content_mutator_..._skipped") and never calls its
// run function, which is still a placeholder that would end the process. When the product
// mutator lands, its record's should-run index goes back to the shared answer-YES function and
// this file goes away.
#pragma once

#include "notificationservice/notification_service.h"

/// Function 1 for now: the product mutator is not built into this program yet, so it does not run.
bool KVProductMutatorShouldRunNotBuiltYet(const platform::Ref<KVPushmendPluginContent>& content);
