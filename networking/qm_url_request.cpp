/*
 * Builds the body and headers of a request before it goes out. A body records its kind and
 * payload, and match hands that payload to the block for the kind, so readers need not test the
 * fields themselves. The request's body setters replace the body first and then write the type and
 * length headers through one shared helper, so the length describes the bytes actually stored.
 * Header access goes through a search that ignores case, which keeps one entry per name whatever
 * its spelling. A failed compression is kept in bodyError for the sender to check.
 */
#include "networking/qm_url_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/data_compression.h"
#include "platform/objects/text_trim.h"

using platform::Ref;

namespace {

bool sameFieldName(const std::string& a, const std::string& b) {
  return platform::equalsIgnoringASCIICase(a, b);
}

/// The stored key that names `field` (header names ignore case), or null.
Ref<platform::String> storedKey(const platform::Dictionary& headers, const std::string& field) {
  // Scans the keys because a dictionary lookup compares them exactly: asking for "content-type"
  // would miss "Content-Type". Returning the stored spelling lets callers read or remove the entry
  // by its own key. Keys that are not strings are passed over.
  Ref<platform::String> found;
  headers.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id&, bool& stop) {
    auto name = platform::cast<platform::String>(key);
    if (name && sameFieldName(name->utf8(), field)) {
      found = name;
      stop = true;
    }
  });
  return found;
}

}  // namespace

Ref<QMHTTPBody> QMHTTPBody::empty() { return std::make_shared<QMHTTPBody>(); }

Ref<QMHTTPBody> QMHTTPBody::dataBodyWithData(Ref<platform::Data> data) {
  auto body = std::make_shared<QMHTTPBody>();
  // The kind is kData even for null data; match then reports such a body as empty.
  body->subtype_ = kData;
  body->data_ = std::move(data);
  return body;
}

Ref<QMHTTPBody> QMHTTPBody::streamGeneratorBodyWithHttpBodyGenerator(Generator generator) {
  auto body = std::make_shared<QMHTTPBody>();
  body->subtype_ = kStreamGenerator;
  // The generator is kept, not run, so no stream exists until a consumer calls it.
  body->generator_ = std::move(generator);
  return body;
}

Ref<QMHTTPBody> QMHTTPBody::fileURLWithFileURL(Ref<platform::URL> fileURL) {
  auto body = std::make_shared<QMHTTPBody>();
  body->subtype_ = kFile;
  body->fileURL_ = std::move(fileURL);
  return body;
}

Ref<QMHTTPBody> QMHTTPBody::tailingFileURLWithFileURL(Ref<platform::URL> fileURL, uint64_t fileOffset,
                                                      uint64_t endOffset, uint64_t fileBufferSize,
                                                      uint64_t memoryBufferSize) {
  auto body = std::make_shared<QMHTTPBody>();
  body->subtype_ = kTailingFile;
  // The URL goes to tailingURL_, not fileURL_, so fileURLFileURL() stays null for this kind.
  body->tailingURL_ = std::move(fileURL);
  body->fileOffset_ = fileOffset;
  body->endOffset_ = endOffset;
  body->fileBufferSize_ = fileBufferSize;
  body->memoryBufferSize_ = memoryBufferSize;
  return body;
}

void QMHTTPBody::match(const std::function<void()>& onEmpty,
                       const std::function<void(const Ref<platform::Data>&)>& onData,
                       const std::function<void(const Generator&)>& onStreamGenerator,
                       const std::function<void(const Ref<platform::URL>&)>& onFile,
                       const std::function<void(const Ref<platform::URL>&, uint64_t, uint64_t, uint64_t, uint64_t)>&
                           onTailingFile) const {
  auto empty = [&] {
    if (onEmpty) onEmpty();
  };
  switch (subtype_) {
    case kData:
      // The plain setters can change a payload without changing the kind, so each case tests its
      // own: setting data on a file body does not make it a data body, and a file body whose URL
      // is set to null reads as empty.
      if (!data_) return empty();
      if (onData) onData(data_);
      return;
    case kStreamGenerator:
      if (!generator_) return empty();
      if (onStreamGenerator) onStreamGenerator(generator_);
      return;
    case kFile:
      if (!fileURL_) return empty();
      if (onFile) onFile(fileURL_);
      return;
    case kTailingFile:
      if (!tailingURL_) return empty();
      if (onTailingFile) onTailingFile(tailingURL_, fileOffset_, endOffset_, fileBufferSize_, memoryBufferSize_);
      return;
    case kEmpty:
      return empty();
  }
  // Reached when subtype_ holds a value outside the enumerators, so even then one block is chosen.
  empty();
}

platform::Id QMHTTPBody::copy() const {
  auto body = std::make_shared<QMHTTPBody>();
  // Fields that do not belong to the kind are left behind: data set on a file body is not carried
  // over. The payload itself is shared with the original, not duplicated.
  body->subtype_ = subtype_;
  switch (subtype_) {
    case kData: body->data_ = data_; break;
    case kStreamGenerator: body->generator_ = generator_; break;
    case kFile: body->fileURL_ = fileURL_; break;
    case kTailingFile:
      body->tailingURL_ = tailingURL_;
      body->fileOffset_ = fileOffset_;
      body->endOffset_ = endOffset_;
      body->fileBufferSize_ = fileBufferSize_;
      body->memoryBufferSize_ = memoryBufferSize_;
      break;
    case kEmpty: break;
  }
  return body;
}

QMURLRequest::QMURLRequest(Ref<platform::URL> url, uint64_t httpMethod, std::string module, bool forceQMAPIHeaders)
    : URL(std::move(url)), HTTPMethod(httpMethod), forceQMAPIHeaders(forceQMAPIHeaders), module(std::move(module)) {}

std::string QMURLRequest::_stringForHTTPMethod(uint64_t method) {
  switch (method) {
    case 1: return "POST";
    case 2: return "DELETE";
    case 3: return "HEAD";
    default: return "GET";
  }
}

Ref<platform::Dictionary> QMURLRequest::allHTTPHeaderFields() const {
  // Hands out a copy instead of headers_, so callers do not get hold of the dictionary that
  // setValue edits.
  return std::static_pointer_cast<platform::Dictionary>(headers_->copy());
}

void QMURLRequest::setValue(const std::optional<std::string>& value, const std::string& field) {
  // Removing the old spelling first prevents duplicates: setting "content-type" over
  // "Content-Type" leaves one entry, under the new spelling. A null value stops after the removal.
  if (auto existing = storedKey(*headers_, field)) headers_->removeObjectForKey(existing);
  if (value) headers_->setObject(platform::str(*value), field);
}

std::optional<std::string> QMURLRequest::valueForHTTPHeaderField(const std::string& field) const {
  auto key = storedKey(*headers_, field);
  if (!key) return std::nullopt;
  auto value = platform::cast<platform::String>(headers_->objectForKey(key));
  // A stored value that is not a string reads as absent, and hasValueForHTTPHeaderField then
  // returns false too.
  if (!value) return std::nullopt;
  return value->utf8();
}

bool QMURLRequest::hasValueForHTTPHeaderField(const std::string& field) const {
  return valueForHTTPHeaderField(field).has_value();
}

int64_t QMURLRequest::contentLength() const {
  auto text = valueForHTTPHeaderField("Content-Length");
  int64_t length = 0;
  // from_chars reads the leading digits and leaves length alone on failure: "120" gives 120, "12x"
  // gives 12, and "abc" or a number too large for int64_t gives 0.
  if (text) std::from_chars(text->data(), text->data() + text->size(), length);
  return length;
}

void QMURLRequest::setHTTPBody(const Ref<platform::Data>& data) {
  body = QMHTTPBody::dataBodyWithData(data);
  // Null data is announced with length 0, matching how match treats that body.
  QMURLRequestSetBodyLengthHeaders(*this, "application/octet-stream", data ? data->length() : 0);
}

void QMURLRequest::_setURLEncodedBody(const Ref<platform::Data>& data, bool includingCharset) {
  Ref<platform::Data> sent = data;
  // Cleared first, so an error from an earlier attempt does not fail a body that can now be built.
  bodyError = nullptr;
  if (useBodyCompression) {
    // With compression on, null data also ends in bodyError, whereas without it null data is
    // simply an empty body.
    sent = data ? foundation::newDataByCompressingWithGZIP(*data) : nullptr;
    setValue("gzip", "Content-Encoding");
    if (!sent) {
      bodyError = platform::Error::make("NSURLErrorDomain", -1, platform::dict({{"NSLocalizedDescription", "The request body cannot be compressed"}}));
    }
  }
  body = QMHTTPBody::dataBodyWithData(sent);
  // Uses the length of what is sent, not of the input: a 1000-byte form compressed to 300 bytes
  // gets "Content-Length: 300".
  _setURLEncodedBodyHeadersForContentLength(sent ? sent->length() : 0, includingCharset);
}

void QMURLRequest::_setURLEncodedBodyHeadersForContentLength(uint64_t length, bool includingCharset) {
  QMURLRequestSetBodyLengthHeaders(*this,
                                   includingCharset ? "application/x-www-form-urlencoded; charset=UTF-8"
                                                    : "application/x-www-form-urlencoded",
                                   length);
}

Ref<platform::Dictionary> QMURLRequest::parameters() const {
  // Methods 0 and 2 are GET and DELETE, whose parameters are read from the URL; POST and HEAD get
  // null.
  if ((HTTPMethod != 0 && HTTPMethod != 2) || !URL) return nullptr;
  auto components = platform::URLComponents::withString(URL->absoluteString());
  if (!components) return nullptr;
  auto items = components->queryItems();
  // A URL without query items gives null, not an empty dictionary.
  if (!items) return nullptr;
  auto result = platform::MutableDictionary::make();
  for (const auto& item : *items) {
    // An item without a value is stored as the null object, so its name is kept: "a=1&a=2&b" gives
    // a = "2" and b = null.
    result->setObject(item.value ? platform::Id(platform::str(*item.value)) : platform::null(), item.name);
  }
  return result;
}

platform::Id QMURLRequest::copy() const {
  auto request = std::make_shared<QMURLRequest>(URL, HTTPMethod, std::string(), false);
  // The copy gets its own mutable headers, so setValue on one request leaves the other alone. The
  // body below is shared: replacing it affects one request, but changing it through its own
  // setters shows in both.
  request->headers_ = platform::cast<platform::MutableDictionary>(headers_->mutableCopy());
  request->body = body;
  request->postBodyContents = postBodyContents;
  request->cancellationIdentifier = cancellationIdentifier;
  request->useBodyCompression = useBodyCompression;
  // Carried along so that a copy of a request whose compression failed is refused as well.
  request->bodyError = bodyError;
  return request;
}

void QMURLRequestSetBodyLengthHeaders(QMURLRequest& request, const std::string& contentType, uint64_t length) {
  // The field name is matched without case, the value exactly. A missing header compares unequal
  // to the string, so a request without a type gets contentType.
  if (request.valueForHTTPHeaderField("Content-Type") != std::optional<std::string>("message/ohttp-req")) {
    request.setValue(contentType, "Content-Type");
  }
  // Written for both kinds of request, since the length must follow the new body even when the
  // type is kept.
  request.setValue(std::to_string(length), "Content-Length");
}
