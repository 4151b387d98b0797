// Multipart form bodies: the parts (`QMDataUpload`), the body that lays them out
// (`QMMultipartRequestBody`) and the stream that reads them one after another
// (`QMSequenceInputStream`).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/archiving/keyed_archiver.h"
#include "platform/objects/object.h"
#include "platform/urlsession/url_request.h"

/// Archived under "QMDataUpload" with "data", "mimeType" and "filename" (when it has one). An
/// archived upload without data or type does not decode.
class QMDataUpload final : public platform::Object, public platform::Coding {
 public:
  QMDataUpload(platform::Ref<platform::Data> data, std::string mimeType, std::optional<std::string> filename = {})
      : data_(std::move(data)), mimeType_(std::move(mimeType)), filename_(std::move(filename)) {}
  /// The text's UTF-8 bytes, "text/plain".
  [[nodiscard]] static platform::Ref<QMDataUpload> withString(std::string_view text);

  [[nodiscard]] const platform::Ref<platform::Data>& data() const { return data_; }
  [[nodiscard]] const std::string& mimeType() const { return mimeType_; }
  [[nodiscard]] const std::optional<std::string>& filename() const { return filename_; }
  [[nodiscard]] uint64_t length() const { return data_ ? data_->length() : 0; }
  /// A new in-memory stream over the data on every call.
  [[nodiscard]] platform::Ref<platform::InputStream> generateInputStream() const;
  [[nodiscard]] std::string className() const override { return "QMDataUpload"; }

  /// Registers "QMDataUpload" with the keyed unarchiver (once; any thread).
  static void registerCodingClass();
  [[nodiscard]] std::string classForCoder() const override { return "QMDataUpload"; }
  void encodeWithCoder(platform::Coder& coder) const override;

 private:
  platform::Ref<platform::Data> data_;
  std::string mimeType_;
  std::optional<std::string> filename_;
};

class QMMultipartRequestBody final : public platform::Object {
 public:
  /// Form fields (name to any object, written as its description) and file parts (field name to
  /// upload) in the dictionaries' order. Null, with an error, when a field name or file name holds
  /// a quote, CR or LF: such a name would end its header line early and forge parts.
  [[nodiscard]] static platform::Ref<QMMultipartRequestBody> make(const platform::Dictionary& requestParameters,
                                                                 const platform::Dictionary& uploads,
                                                                 const std::string& boundary,
                                                                 platform::Ref<platform::Error>* error = nullptr);
  /// As above with a new random UUID as the boundary.
  [[nodiscard]] static platform::Ref<QMMultipartRequestBody> make(const platform::Dictionary& requestParameters,
                                                                 const platform::Dictionary& uploads,
                                                                 platform::Ref<platform::Error>* error = nullptr);

  /// "multipart/form-data; boundary=<boundary>".
  [[nodiscard]] const std::string& contentType() const { return contentType_; }
  /// Every part's length plus the terminal part's.
  [[nodiscard]] uint64_t contentLength() const;
  /// A new stream over every part and then the terminal part.
  [[nodiscard]] platform::Ref<platform::InputStream> inputStream() const;
  [[nodiscard]] const std::vector<platform::Ref<QMDataUpload>>& uploads() const { return uploads_; }
  [[nodiscard]] const platform::Ref<QMDataUpload>& boundaryUpload() const { return boundaryUpload_; }
  [[nodiscard]] const platform::Ref<QMDataUpload>& terminalUpload() const { return terminalUpload_; }
  [[nodiscard]] std::string className() const override { return "QMMultipartRequestBody"; }

 private:
  platform::Ref<QMDataUpload> boundaryUpload_;
  platform::Ref<QMDataUpload> terminalUpload_;
  std::vector<platform::Ref<QMDataUpload>> uploads_;
  std::string contentType_;
};

/// Reads its streams one after another. A short read from a part is taken as that part's end,
/// which holds for the in-memory part streams it is made of.
class QMSequenceInputStream final : public platform::InputStream {
 public:
  static constexpr const char* kErrorDomain = "QMSequenceInputStreamErrorDomain";
  explicit QMSequenceInputStream(std::vector<platform::Ref<platform::InputStream>> inputStreams)
      : inputStreams_(std::move(inputStreams)) {}
  void open() override;
  long long read(uint8_t* buffer, size_t maxLength) override;
  void close() override;
  [[nodiscard]] unsigned streamStatus() const override { return status_; }
  /// Code -1 in kErrorDomain after a part failed; else null.
  [[nodiscard]] platform::Ref<platform::Error> streamError() const override;
  [[nodiscard]] bool hasBytesAvailable() const { return true; }
  [[nodiscard]] std::string className() const override { return "QMSequenceInputStream"; }

 private:
  void advance();
  std::vector<platform::Ref<platform::InputStream>> inputStreams_;
  size_t next_ = 0;
  platform::Ref<platform::InputStream> current_;
  unsigned status_ = kNotOpen;
};
