// The values that describe one HTTP request before it is sent: the request (`QMURLRequest`) and
// its body (`QMHTTPBody`), a tagged union of five kinds that every consumer reads through
// `match`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apimodels/qm_api_post_body_contents.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"
#include "platform/urlsession/url_request.h"

/// Archived under "QMHTTPBody": a data body's bytes under "body_data"; a file body's URL under
/// "file"; a tailing-file body's URL under "file" with "file_offset", "end_offset",
/// "file_buffer_size" and "memory_buffer_size". A stream-generator body cannot be archived: it
/// fails the archiver with kCoderInvalidValueError.
class QMHTTPBody final : public platform::Object, public platform::Coding {
 public:
  enum Subtype : unsigned { kEmpty = 0, kData = 1, kStreamGenerator = 2, kFile = 3, kTailingFile = 4 };
  /// Returns a fresh input stream on every call.
  using Generator = std::function<platform::Ref<platform::InputStream>()>;

  [[nodiscard]] static platform::Ref<QMHTTPBody> empty();
  [[nodiscard]] static platform::Ref<QMHTTPBody> dataBodyWithData(platform::Ref<platform::Data> data);
  [[nodiscard]] static platform::Ref<QMHTTPBody> streamGeneratorBodyWithHttpBodyGenerator(Generator generator);
  [[nodiscard]] static platform::Ref<QMHTTPBody> fileURLWithFileURL(platform::Ref<platform::URL> fileURL);
  [[nodiscard]] static platform::Ref<QMHTTPBody> tailingFileURLWithFileURL(platform::Ref<platform::URL> fileURL,
                                                                          uint64_t fileOffset, uint64_t endOffset,
                                                                          uint64_t fileBufferSize,
                                                                          uint64_t memoryBufferSize);

  /// Calls exactly one block: the current kind's with its payload, or `onEmpty` when the payload
  /// is missing. A null block is skipped.
  void match(const std::function<void()>& onEmpty,
             const std::function<void(const platform::Ref<platform::Data>&)>& onData,
             const std::function<void(const Generator&)>& onStreamGenerator,
             const std::function<void(const platform::Ref<platform::URL>&)>& onFile,
             const std::function<void(const platform::Ref<platform::URL>&, uint64_t fileOffset, uint64_t endOffset,
                                      uint64_t fileBufferSize, uint64_t memoryBufferSize)>& onTailingFile) const;

  [[nodiscard]] Subtype subtype() const { return subtype_; }
  [[nodiscard]] const platform::Ref<platform::Data>& dataBodyData() const { return data_; }
  [[nodiscard]] const Generator& httpBodyGenerator() const { return generator_; }
  [[nodiscard]] const platform::Ref<platform::URL>& fileURLFileURL() const { return fileURL_; }
  [[nodiscard]] const platform::Ref<platform::URL>& tailingFileURLTailingFileURL() const { return tailingURL_; }
  [[nodiscard]] uint64_t tailingFileURLFileOffset() const { return fileOffset_; }
  [[nodiscard]] uint64_t tailingFileURLEndOffset() const { return endOffset_; }
  [[nodiscard]] uint64_t tailingFileURLFileBufferSize() const { return fileBufferSize_; }
  [[nodiscard]] uint64_t tailingFileURLMemoryBufferSize() const { return memoryBufferSize_; }
  // Plain setters: they leave `subtype` as it is.
  void setDataBodyData(platform::Ref<platform::Data> data) { data_ = std::move(data); }
  void setHttpBodyGenerator(Generator generator) { generator_ = std::move(generator); }
  void setFileURLFileURL(platform::Ref<platform::URL> url) { fileURL_ = std::move(url); }
  void setTailingFileURLTailingFileURL(platform::Ref<platform::URL> url) { tailingURL_ = std::move(url); }

  /// A new body of the same kind with the live payload only.
  [[nodiscard]] platform::Id copy() const override;
  [[nodiscard]] std::string className() const override { return "QMHTTPBody"; }
  [[nodiscard]] std::string classForCoder() const override { return "QMHTTPBody"; }
  void encodeWithCoder(platform::Coder& coder) const override;

 private:
  Subtype subtype_ = kEmpty;
  platform::Ref<platform::Data> data_;
  Generator generator_;
  platform::Ref<platform::URL> fileURL_;
  platform::Ref<platform::URL> tailingURL_;
  uint64_t fileOffset_ = 0, endOffset_ = 0, fileBufferSize_ = 0, memoryBufferSize_ = 0;
};

/// Archived under "QMURLRequest" with its body, post-body contents and logging values (see
/// `encodeWithCoder`); the cancellation identifier, the compression flag and the module-less
/// copy state are not kept.
class QMURLRequest final : public platform::Object, public platform::Coding {
 public:
  /// The designated initialiser: no headers, the empty body, no compression; `module` copied.
  QMURLRequest(platform::Ref<platform::URL> url, uint64_t httpMethod, std::string module, bool forceQMAPIHeaders);
  [[nodiscard]] static platform::Ref<QMURLRequest> make(platform::Ref<platform::URL> url, uint64_t httpMethod = 0,
                                                       std::string module = {}, bool forceQMAPIHeaders = false) {
    return std::make_shared<QMURLRequest>(std::move(url), httpMethod, std::move(module), forceQMAPIHeaders);
  }

  /// "GET", "POST", "DELETE", "HEAD" for 0 to 3; "GET" for any other number.
  [[nodiscard]] static std::string _stringForHTTPMethod(uint64_t method);

  [[nodiscard]] platform::Ref<platform::Dictionary> allHTTPHeaderFields() const;
  /// Stores `value` under `field`; null removes the field.
  void setValue(const std::optional<std::string>& value, const std::string& field);
  [[nodiscard]] bool hasValueForHTTPHeaderField(const std::string& field) const;
  [[nodiscard]] std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
  /// "Content-Length" as a number; 0 when absent.
  [[nodiscard]] int64_t contentLength() const;

  /// A data body with "application/octet-stream" and its length (an oblivious-HTTP request
  /// keeps its own type).
  void setHTTPBody(const platform::Ref<platform::Data>& data);
  /// A URL-encoded data body, gzip-compressed (with "Content-Encoding: gzip") when
  /// `useBodyCompression` is set. When the compression fails the body has no data, its length
  /// header is 0 and `bodyError` is set, so the request fails instead of going out empty.
  void _setURLEncodedBody(const platform::Ref<platform::Data>& data, bool includingCharset);
  void _setURLEncodedBodyHeadersForContentLength(uint64_t length, bool includingCharset);

  /// For methods 0 and 2: the URL's query items by name (the last of a name wins); else null.
  [[nodiscard]] platform::Ref<platform::Dictionary> parameters() const;

  /// URL, method, headers, body, post-body contents, cancellation identifier and compression
  /// flag; no module, no logging properties, default flags.
  [[nodiscard]] platform::Id copy() const override;
  [[nodiscard]] std::string className() const override { return "QMURLRequest"; }

  /// Registers "QMURLRequest", "QMHTTPBody" and "QMAPIPostBodyContents" with the keyed
  /// unarchiver (once; any thread). Decoding reads every object key with its expected class; a
  /// field of another class reads as absent (the request is still built), a missing module reads
  /// as "unknown".
  static void registerCodingClasses();
  [[nodiscard]] std::string classForCoder() const override { return "QMURLRequest"; }
  /// Writes "URL", "HTTPMethod", "allHTTPHeaderFields", "joinURLType", "postBodyContents",
  /// "body", "parameters", "module", "loggingProperties", "loggingDict", "loggingFriendlyPath",
  /// "usersToAuthenticate", "forceQMAPIHeaders", "experimentalRunWithQOS",
  /// "stripSoftMatchableUserIdentifiableInformation", "isAutoRedirectRequest" and
  /// "isTrRerouteRequest". A request whose body could not be built (`bodyError`) fails the
  /// archiver with kCoderInvalidValueError rather than being stored as one with an empty body.
  void encodeWithCoder(platform::Coder& coder) const override;

  platform::Ref<platform::URL> URL;
  uint64_t HTTPMethod = 0;
  bool useBodyCompression = false;
  bool forceQMAPIHeaders = false;
  bool stripSoftMatchableUserIdentifiableInformation = false;
  bool isAutoRedirectRequest = false;
  bool isTrRerouteRequest = false;
  uint64_t joinURLType = 0;
  platform::Ref<QMAPIPostBodyContents> postBodyContents;
  platform::Ref<QMHTTPBody> body = QMHTTPBody::empty();
  std::weak_ptr<platform::Object> cancellationIdentifier;
  std::string module;
  platform::Ref<platform::MutableDictionary> loggingProperties = platform::MutableDictionary::make();
  platform::Ref<platform::Dictionary> loggingDict;
  platform::Ref<platform::String> loggingFriendlyPath;
  platform::Ref<platform::Array> usersToAuthenticate;
  int64_t experimentalRunWithQOS = 0;
  /// Why the body cannot be sent as described; null when it can.
  platform::Ref<platform::Error> bodyError;

 private:
  platform::Ref<platform::MutableDictionary> headers_ = platform::MutableDictionary::make();
};

/// Sets "Content-Type" to `contentType` unless the request is an oblivious-HTTP request
/// ("message/ohttp-req"), then "Content-Length" to `length`.
void QMURLRequestSetBodyLengthHeaders(QMURLRequest& request, const std::string& contentType, uint64_t length);

