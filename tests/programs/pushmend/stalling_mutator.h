// A content mutator that never completes, for the end-to-end test of Pushmend's time budget: a
// build of the program whose registry (stalling.overlay) lists it after the delivery-logging
// mutator. It writes a draft into the best attempt content and then waits forever; the expiry
// must deliver that draft.
#pragma once

#include "notificationservice/notification_service.h"

namespace pushmend_test {

void stallingRun(const platform::Ref<KVPushmendPluginContent>& content);
/// Reports the call on standard error ("stalling_mutator: time will expire").
void stallingTimeWillExpire();

}  // namespace pushmend_test
