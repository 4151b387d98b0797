// One multipart/form-data POST, sent synchronously: the form fields, the file parts and the
// closing boundary line, in the wire form servers of the crash-report upload expect. A file URL
// as target stages the body in that file instead, so it can be sent later in its final form.
//
// The boundary's two random words come from the secure random source: the boundary must not
// occur inside a part, and a guessable one lets a crafted field forge extra parts.
#pragma once

#include <optional>
#include <string>

#include "platform/objects/object.h"
#include "platform/url/url.h"
#include "platform/url/url_session_task.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_session.h"

/// One file part.
class FileUploadAttachment final : public platform::Object {
 public:
  FileUploadAttachment(std::string filename, std::string name, std::optional<std::string> contentType,
                       platform::Ref<platform::Data> contents)
      : filename_(std::move(filename)),
        name_(std::move(name)),
        contentType_(std::move(contentType)),
        contents_(std::move(contents)) {}

  [[nodiscard]] const std::string& filename() const { return filename_; }
  /// The form-field name.
  [[nodiscard]] const std::string& name() const { return name_; }
  /// "application/octet-stream" when none was given.
  [[nodiscard]] std::string contentType() const { return contentType_.value_or("application/octet-stream"); }
  [[nodiscard]] const platform::Ref<platform::Data>& contents() const { return contents_; }
  [[nodiscard]] std::string className() const override { return "FileUploadAttachment"; }

 private:
  std::string filename_, name_;
  std::optional<std::string> contentType_;
  platform::Ref<platform::Data> contents_;
};

/// Used by one thread at a time. `send` blocks its caller until the transfer has finished (the
/// request's time-out bounds the wait).
class HTTPMultipartUpload final : public platform::Object {
 public:
  explicit HTTPMultipartUpload(platform::Ref<platform::URL> url);

  /// "---------------------------" and two random 32-bit words in upper-case hex.
  [[nodiscard]] static std::string multipartBoundary();

  /// Copied; values are written as their description.
  void setParameters(const platform::Ref<platform::Dictionary>& parameters);
  [[nodiscard]] const platform::Ref<platform::Dictionary>& parameters() const { return parameters_; }
  /// Extra header fields, copied.
  void setHeaders(const platform::Ref<platform::Dictionary>& headers);
  [[nodiscard]] const platform::Ref<platform::Dictionary>& headers() const { return headers_; }
  void setReportName(std::string reportName) { reportName_ = std::move(reportName); }
  /// The configuration (limits) `send` uses; the shared session's when none is set.
  void setSessionConfiguration(platform::URLSessionConfiguration configuration) {
    sessionConfiguration_ = std::move(configuration);
  }
  [[nodiscard]] const std::string& reportName() const { return reportName_; }
  /// Stored under its `name`, replacing an earlier attachment of that name.
  void addFileUploadAttachment(const platform::Ref<FileUploadAttachment>& attachment);
  [[nodiscard]] const platform::Ref<platform::MutableDictionary>& files() const { return files_; }
  [[nodiscard]] const platform::Ref<platform::URL>& URL() const { return url_; }
  [[nodiscard]] const std::string& boundary() const { return boundary_; }
  /// The response of the last send; null before one and after a file write.
  [[nodiscard]] const platform::Ref<platform::HTTPURLResponse>& response() const { return response_; }

  /// `--B\r\nContent-Disposition: form-data; name="K"\r\n\r\nV\r\n`, with K percent-encoded.
  [[nodiscard]] platform::Ref<platform::Data> formDataForKey(const std::string& key, const platform::Id& value) const;
  /// The part header with the percent-encoded field and file names and the content type, then
  /// the contents and "\r\n".
  [[nodiscard]] platform::Ref<platform::Data> formDataForFileUploadAttachment(const FileUploadAttachment& attachment) const;
  /// The POST: the extra headers, "Content-type: multipart/form-data; boundary=B", and the body
  /// (fields, files, then "--B--\r\n").
  [[nodiscard]] platform::URLRequest urlRequestWithTimeoutInterval(double timeoutInterval) const;

  /// Sends the request and returns the response body; null with `error` set on a transport
  /// failure (an HTTP error status is not one). `timeoutInterval` bounds both the idle time and
  /// the whole exchange (kURLErrorTimedOut). To a file URL the body is written to the file
  /// and null is returned (with `error` set when the write failed).
  platform::Ref<platform::Data> send(platform::Ref<platform::Error>* error, double timeoutInterval = 10);

  [[nodiscard]] std::string className() const override { return "HTTPMultipartUpload"; }

 private:
  platform::Ref<platform::URL> url_;
  platform::Ref<platform::Dictionary> parameters_ = platform::dict({});
  platform::Ref<platform::Dictionary> headers_ = platform::dict({});
  platform::Ref<platform::MutableDictionary> files_ = platform::MutableDictionary::make();
  std::string boundary_;
  platform::Ref<platform::HTTPURLResponse> response_;
  std::string reportName_;
  std::optional<platform::URLSessionConfiguration> sessionConfiguration_;
};
