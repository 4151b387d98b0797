/*
 * Builds a multipart/form-data request body as an ordered list of small uploads and reads them
 * back as one continuous stream. make() checks the names, then queues a boundary line, a header
 * and the content for each part, fields before files. contentLength() and inputStream() both walk
 * that list and add the closing boundary themselves, so the announced length and the streamed
 * bytes come from the same source. The sequence stream must be opened before it is read, and it
 * moves through its parts in order.
 */
#include "networking/qm_multipart_request_body.h"

#include <mutex>

#include "platform/objects/uuid.h"

using platform::Ref;

namespace {

constexpr const char* kCRLF = "\r\n";

// Names are written between double quotes in a header line: a quote would end the value early, and
// a CR or LF would end the line.
bool safeInHeader(const std::string& name) { return name.find_first_of("\"\r\n") == std::string::npos; }

Ref<QMDataUpload> textPart(const std::string& text) { return QMDataUpload::withString(text); }

}  // namespace

Ref<QMDataUpload> QMDataUpload::withString(std::string_view text) {
  return std::make_shared<QMDataUpload>(platform::dataOf(text), "text/plain");
}

// Each call makes a new stream, which lets one upload occur many times in a body, as the boundary
// line does. Missing data reads as empty.
Ref<platform::InputStream> QMDataUpload::generateInputStream() const {
  return std::make_shared<platform::DataInputStream>(data_ ? data_ : platform::dataOf(std::string_view()));
}

void QMDataUpload::registerCodingClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::CodingRegistry::registerClass(
        "QMDataUpload", "NSObject", [](const platform::Coder& coder) -> platform::Id {
          auto data = platform::cast<platform::Data>(coder.decodeObjectOfClass("NSData", "data"));
          auto mimeType = platform::cast<platform::String>(coder.decodeObjectOfClass("NSString", "mimeType"));
          auto filename = platform::cast<platform::String>(coder.decodeObjectOfClass("NSString", "filename"));
          // Data and MIME type are required, so an archive without either decodes to null; a
          // missing filename is accepted and stays unset.
          if (!data || !mimeType) return nullptr;
          std::optional<std::string> name;
          if (filename) name = filename->utf8();
          return std::make_shared<QMDataUpload>(data, mimeType->utf8(), std::move(name));
        });
  });
}

void QMDataUpload::encodeWithCoder(platform::Coder& coder) const {
  coder.encodeObject(data_, "data");
  coder.encodeObject(platform::str(mimeType_), "mimeType");
  if (filename_) coder.encodeObject(platform::str(*filename_), "filename");
}

Ref<QMMultipartRequestBody> QMMultipartRequestBody::make(const platform::Dictionary& requestParameters,
                                                         const platform::Dictionary& uploads, Ref<platform::Error>* error) {
  return make(requestParameters, uploads, platform::newUUIDString(), error);
}

// With boundary B and one field a whose value is written as 1, the body is "--B", the disposition
// line with name="a", an empty line, "1" and "--B--", each ended by CRLF. The boundary passed in
// also goes into contentType_, and the two must match for a server to split the parts.
Ref<QMMultipartRequestBody> QMMultipartRequestBody::make(const platform::Dictionary& requestParameters,
                                                         const platform::Dictionary& uploads, const std::string& boundary,
                                                         Ref<platform::Error>* error) {
  auto body = std::make_shared<QMMultipartRequestBody>();
  body->contentType_ = "multipart/form-data; boundary=" + boundary;
  body->boundaryUpload_ = textPart("--" + boundary + kCRLF);
  body->terminalUpload_ = textPart("--" + boundary + "--" + kCRLF);
  std::string refused;
  requestParameters.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
    const std::string name = platform::describe(key);
    if (!safeInHeader(name)) {
      refused = name;
      stop = true;
      return;
    }
    body->uploads_.push_back(body->boundaryUpload_);
    body->uploads_.push_back(textPart("Content-Disposition: form-data; name=\"" + name + "\"" + kCRLF + kCRLF +
                                      platform::describe(value) + kCRLF));
  });
  if (refused.empty()) {
    uploads.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool& stop) {
      const std::string name = platform::describe(key);
      auto upload = platform::cast<QMDataUpload>(value);
      // An upload without its own filename is sent under its field name.
      const std::string filename = upload && upload->filename() ? *upload->filename() : name;
      // The MIME type is tested for line breaks only, because it is written without quotes.
      if (!upload || !safeInHeader(name) || !safeInHeader(filename) || upload->mimeType().find_first_of("\r\n") != std::string::npos) {
        refused = name;
        stop = true;
        return;
      }
      body->uploads_.push_back(body->boundaryUpload_);
      body->uploads_.push_back(textPart("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
                                        filename + "\"" + kCRLF + "Content-Type: " + upload->mimeType() + kCRLF +
                                        "Content-Transfer-Encoding: binary" + kCRLF + kCRLF));
      body->uploads_.push_back(upload);
      // This line break belongs to the delimiter, not to the content; without it the next boundary
      // would run on from the last content byte.
      body->uploads_.push_back(textPart(kCRLF));
    });
  }
  if (!refused.empty()) {
    if (error) {
      *error = platform::Error::withDescription("QMMultipartRequestBodyErrorDomain", 1,
                                                "A part name holds a quote or a line break: " + refused);
    }
    return nullptr;
  }
  return body;
}

// Starts from the closing line because uploads_ does not contain it. In the example at make() this
// gives 7 + 5 + 47 = 59 bytes.
uint64_t QMMultipartRequestBody::contentLength() const {
  uint64_t total = terminalUpload_->length();
  for (const auto& upload : uploads_) total += upload->length();
  return total;
}

Ref<platform::InputStream> QMMultipartRequestBody::inputStream() const {
  std::vector<Ref<platform::InputStream>> streams;
  for (const auto& upload : uploads_) streams.push_back(upload->generateInputStream());
  streams.push_back(terminalUpload_->generateInputStream());
  return std::make_shared<QMSequenceInputStream>(std::move(streams));
}

// Leaves current_ null once the last stream is used up, which is how read() recognizes the end.
void QMSequenceInputStream::advance() {
  current_ = next_ < inputStreams_.size() ? inputStreams_[next_++] : nullptr;
  if (current_) current_->open();
}

void QMSequenceInputStream::open() {
  status_ = kOpen;
  next_ = 0;
  advance();
}

// Fills the buffer across part borders. With parts of 5, 47 and 7 bytes and a 50-byte buffer, the
// first call takes 5 + 45 and the second takes the remaining 2 + 7, returns 9 and sets the end
// status.
long long QMSequenceInputStream::read(uint8_t* buffer, size_t maxLength) {
  size_t total = 0;
  while (status_ != kError && current_ && total < maxLength) {
    status_ = kReading;
    const size_t asked = maxLength - total;
    const long long n = current_->read(buffer + total, asked);
    // A failing part makes the whole call return -1, even if earlier parts have already put bytes
    // into the buffer.
    if (n < 0) {
      status_ = kError;
      return -1;
    }
    total += static_cast<size_t>(n);
    // A full buffer says nothing about whether the part is finished, so it stays current. A read
    // that returns less than asked is taken as the part's end.
    if (total >= maxLength) break;
    current_->close();
    advance();
  }
  if (total == 0 || !current_) status_ = kAtEnd;
  return static_cast<long long>(total);
}

void QMSequenceInputStream::close() {
  if (current_) current_->close();
  status_ = kClosed;
}

Ref<platform::Error> QMSequenceInputStream::streamError() const {
  return status_ == kError ? platform::Error::make(kErrorDomain, -1) : nullptr;
}
