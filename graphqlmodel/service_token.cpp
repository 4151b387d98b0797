// Subscription tokens and update statuses; contracts in service_token.h.
#include "graphqlmodel/service_token.h"

#include "platform/runtime/associated_objects.h"

std::shared_ptr<KVGraphQLServiceToken> KVGraphQLServiceToken::emptyToken() {
  return std::make_shared<KVGraphQLServiceToken>(std::make_shared<halvern::mobile::graphstore::EmptyToken>());
}

// Only a token that was neither bound nor told to stay alive cancels here. An explicit cancel()
// does not set bound_, so the wrapped token can be cancelled a second time on destruction and has
// to tolerate that.
KVGraphQLServiceToken::~KVGraphQLServiceToken() {
  if (!bound_.load() && token_) token_->cancel();
}

void KVGraphQLServiceToken::cancel() {
  if (token_) token_->cancel();
}

// Shares its flag with bindToObject. Nothing resets it, so automatic cancelling stays off for the
// life of this token.
KVGraphQLServiceToken& KVGraphQLServiceToken::disableAutomaticCancel() {
  bound_.store(true);
  return *this;
}

// The flag is set even for a null object, which then leaves cancel() as this class's only way to
// end the subscription. The attached handle shares the wrapped token, not this object, so the
// subscription can outlive this wrapper.
KVGraphQLServiceToken& KVGraphQLServiceToken::bindToObject(const std::shared_ptr<platform::Object>& object) {
  bound_.store(true);
  if (object) {
    // Keyed by the wrapped token, so binding several tokens to one object keeps each.
    platform::runtime::setAssociatedObject(*object, token_.get(),
                                           std::make_shared<KVGraphQLServiceTokenLifespanHandle>(token_));
  }
  return *this;
}

int32_t XQTesselGraphQLServiceStatusImpl::source() const {
  switch (summary_.source) {
    case 0:
      return 0;
    case 1:
    case 2:
      return 1;
    case 3:
    case 4:
    case 5:
      return 2;
    default:
      return 3;
  }
}

// Source 4 is the odd one out: source() groups it with 3 and 5, but here it counts as complete
// only when the update is final.
bool XQTesselGraphQLServiceStatusImpl::isNetworkComplete() const {
  return summary_.source == 3 || summary_.source > 4 || summary_.isFinal;
}

std::optional<std::string> XQTesselGraphQLServiceStatusImpl::optionalSourceName() const {
  if (summary_.sourceName.empty()) return std::nullopt;
  return summary_.sourceName;
}

std::optional<std::string> XQTesselGraphQLServiceStatusImpl::optionalDebugSourceName() const {
  if (summary_.debugSourceName.empty()) return std::nullopt;
  return summary_.debugSourceName;
}

// Null for any other source. Each call fills a new object, so changes a caller makes to it do not
// reach the stored summary.
std::shared_ptr<KVGraphQLConnectionSummary> XQTesselGraphQLServiceStatusImpl::tesselConnectionSummary() const {
  if (summary_.source != tessel::graphql::Summary::kSourceConnectionUpdate) return nullptr;
  auto summary = std::make_shared<KVGraphQLConnectionSummary>();
  summary->connectionFieldName = summary_.connectionInfo.connectionFieldName;
  summary->updateStartIndex = static_cast<uint64_t>(summary_.connectionInfo.updateStartIndex);
  summary->updateEndIndex = static_cast<uint64_t>(summary_.connectionInfo.updateEndIndex);
  return summary;
}
