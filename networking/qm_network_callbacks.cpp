/*
 * Passes each event of a network request down a chain of callback objects, every link adding its
 * own work around the call to the next. A composite does its work on the way in, so with several
 * nested composites the outermost handler acts first. The base callbacks do theirs on the way out,
 * and only for success and failure. Forwarding is a plain nested call, and a null inner object
 * simply ends the chain there while the link's own handler still runs.
 */
#include "networking/qm_network_callbacks.h"

using platform::Id;
using platform::Ref;

// A composite's handler runs first, then the inner object hears of the event (when there is one).
#define KV_COMPOSITE_FORWARD(handler, call, ...)          \
  do {                                                    \
    if (handlers_.handler) handlers_.handler(__VA_ARGS__); \
    if (callbacks_) callbacks_->call(__VA_ARGS__);        \
  } while (false)

void QMCompositeNetworkCallbacks::retryHandler(const Id& retry) { KV_COMPOSITE_FORWARD(retryHandler, retryHandler, retry); }
void QMCompositeNetworkCallbacks::cacheHandler(const Id& cached) { KV_COMPOSITE_FORWARD(cacheHandler, cacheHandler, cached); }
// Spelled out by hand because this event carries no arguments, while the forwarding macro is
// written for a variable argument list. The order is the same as in the other events.
void QMCompositeNetworkCallbacks::startHandler() {
  if (handlers_.startHandler) handlers_.startHandler();
  if (callbacks_) callbacks_->startHandler();
}
void QMCompositeNetworkCallbacks::bytesSent(int64_t bytes, int64_t total, int64_t expected) {
  KV_COMPOSITE_FORWARD(bytesSentHandler, bytesSent, bytes, total, expected);
}
void QMCompositeNetworkCallbacks::timeFirstByteFlushedCalledMs(int64_t ms) {
  KV_COMPOSITE_FORWARD(firstByteFlushedHandler, timeFirstByteFlushedCalledMs, ms);
}
void QMCompositeNetworkCallbacks::timeLastByteAckedCalledMs(int64_t ms, int64_t latency) {
  KV_COMPOSITE_FORWARD(lastByteAckedHandler, timeLastByteAckedCalledMs, ms, latency);
}
void QMCompositeNetworkCallbacks::responseReceived(const Ref<platform::HTTPURLResponse>& response) {
  KV_COMPOSITE_FORWARD(responseReceivedHandler, responseReceived, response);
}
// The handler and the inner object receive the same raw pointer one after the other, so a handler
// that wants the bytes after it returns has to copy them.
void QMCompositeNetworkCallbacks::bytesReceived(const uint8_t* bytes, uint64_t len, int64_t expected) {
  KV_COMPOSITE_FORWARD(bytesReceivedHandler, bytesReceived, bytes, len, expected);
}
void QMCompositeNetworkCallbacks::success(const QMNetworkRequestSummary& summary) {
  KV_COMPOSITE_FORWARD(successHandler, success, summary);
}
void QMCompositeNetworkCallbacks::failure(const Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) {
  KV_COMPOSITE_FORWARD(failureHandler, failure, error, summary);
}

#undef KV_COMPOSITE_FORWARD

void QMBaseNetworkerCallbacks::retryHandler(const Id& retry) {
  if (innerCallbacks_) innerCallbacks_->retryHandler(retry);
}
void QMBaseNetworkerCallbacks::cacheHandler(const Id& cached) {
  if (innerCallbacks_) innerCallbacks_->cacheHandler(cached);
}
void QMBaseNetworkerCallbacks::startHandler() {
  if (innerCallbacks_) innerCallbacks_->startHandler();
}
void QMBaseNetworkerCallbacks::bytesSent(int64_t bytes, int64_t total, int64_t expected) {
  if (innerCallbacks_) innerCallbacks_->bytesSent(bytes, total, expected);
}
void QMBaseNetworkerCallbacks::timeFirstByteFlushedCalledMs(int64_t ms) {
  if (innerCallbacks_) innerCallbacks_->timeFirstByteFlushedCalledMs(ms);
}
void QMBaseNetworkerCallbacks::timeLastByteAckedCalledMs(int64_t ms, int64_t latency) {
  if (innerCallbacks_) innerCallbacks_->timeLastByteAckedCalledMs(ms, latency);
}
void QMBaseNetworkerCallbacks::responseReceived(const Ref<platform::HTTPURLResponse>& response) {
  if (innerCallbacks_) innerCallbacks_->responseReceived(response);
}
void QMBaseNetworkerCallbacks::bytesReceived(const uint8_t* bytes, uint64_t len, int64_t expected) {
  if (innerCallbacks_) innerCallbacks_->bytesReceived(bytes, len, expected);
}
// The inner object is told first, so the caller's success callback has been called, or queued by
// an executor, before the networker starts its own completion work.
void QMBaseNetworkerCallbacks::success(const QMNetworkRequestSummary& summary) {
  if (innerCallbacks_) innerCallbacks_->success(summary);
  if (onSuccessHandler_) onSuccessHandler_(summary);
}
// The error goes to the inner object only. The networker's own handler gets just the summary,
// which lets one function serve as both the success and the failure handler.
void QMBaseNetworkerCallbacks::failure(const Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) {
  if (innerCallbacks_) innerCallbacks_->failure(error, summary);
  if (onFailureHandler_) onFailureHandler_(summary);
}
