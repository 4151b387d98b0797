// Keyed archiving of requests and bodies, so that a request can be stored and sent later.
#include <mutex>

#include "apimodels/user/qm_user.h"
#include "networking/qm_url_request.h"

using platform::Ref;

namespace {

// decodeBody and QMHTTPBody::encodeWithCoder share these keys, and no separate kind is stored:
// which keys are present tells the kind of body. Renaming one makes its field unreadable in
// archives that are already stored.
constexpr const char* kBodyDataKey = "body_data";
constexpr const char* kFileKey = "file";
constexpr const char* kFileOffsetKey = "file_offset";
constexpr const char* kEndOffsetKey = "end_offset";
constexpr const char* kFileBufferSizeKey = "file_buffer_size";
constexpr const char* kMemoryBufferSizeKey = "memory_buffer_size";

// Reports the failure through the coder and hands nothing back, so a caller with more to write has
// to stop by itself, as QMURLRequest::encodeWithCoder does.
void failInvalid(const platform::Coder& coder, const std::string& description) {
  coder.failWithError(platform::Error::withDescription(platform::kCoderErrorDomain, platform::kCoderInvalidValueError,
                                                       description));
}

// Narrows twice: the coder gets the class names that are acceptable under the key, and the cast
// then checks for the C++ type the caller wants. Callers treat a null result as a field that is
// not there.
template <typename T>
Ref<T> decodeAs(const platform::Coder& coder, const std::vector<std::string>& classes, const char* key) {
  return platform::cast<T>(coder.decodeObjectOfClassesOrNull(classes, key));
}

// Tries the kinds in a fixed order: data, tailing file, whole file, empty. The tailing test comes
// before the plain file because both store their URL under the same key, and a tailing body would
// otherwise come back as the whole file.
Ref<QMHTTPBody> decodeBody(const platform::Coder& coder) {
  if (auto data = decodeAs<platform::Data>(coder, {"NSData"}, kBodyDataKey)) return QMHTTPBody::dataBodyWithData(data);
  auto file = decodeAs<platform::URL>(coder, {"NSURL"}, kFileKey);
  // A tailing-file body is told by its four numbers being stored, not by their being non-zero:
  // a tail that starts at offset 0 is still a range of the file, never the whole file.
  const bool tailing = coder.containsValueForKey(kFileOffsetKey) && coder.containsValueForKey(kEndOffsetKey) &&
                       coder.containsValueForKey(kFileBufferSizeKey) && coder.containsValueForKey(kMemoryBufferSizeKey);
  if (file && tailing) {
    // The encoder cast these unsigned values to int64_t, and the cast back restores the same 64
    // bits: UINT64_MAX is stored as -1 and read as UINT64_MAX again.
    return QMHTTPBody::tailingFileURLWithFileURL(file, static_cast<uint64_t>(coder.decodeInt64(kFileOffsetKey)),
                                                 static_cast<uint64_t>(coder.decodeInt64(kEndOffsetKey)),
                                                 static_cast<uint64_t>(coder.decodeInt64(kFileBufferSizeKey)),
                                                 static_cast<uint64_t>(coder.decodeInt64(kMemoryBufferSizeKey)));
  }
  if (file) return QMHTTPBody::fileURLWithFileURL(file);
  // An empty body writes no keys, so finding neither data nor a file means empty rather than an
  // error.
  return QMHTTPBody::empty();
}

// Reads what QMURLRequest::make takes first, then sets the other fields on the finished object.
// Each key read here must be spelled as in QMURLRequest::encodeWithCoder.
Ref<QMURLRequest> decodeRequest(const platform::Coder& coder) {
  auto url = decodeAs<platform::URL>(coder, {"NSURL"}, "URL");
  auto module = decodeAs<platform::String>(coder, {"NSString"}, "module");
  // The encoder leaves out the key of an empty module, so a request archived with an empty one
  // comes back with "unknown".
  auto request = QMURLRequest::make(url, static_cast<uint64_t>(coder.decodeInt64("HTTPMethod")),
                                    module ? module->utf8() : "unknown", coder.decodeBool("forceQMAPIHeaders"));
  if (auto headers = decodeAs<platform::Dictionary>(coder, {"NSDictionary"}, "allHTTPHeaderFields")) {
    // Header fields are text to text; anything else in a stored archive is not a header.
    headers->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
      auto name = platform::cast<platform::String>(key);
      auto text = platform::cast<platform::String>(value);
      // setValue takes the text first and the field name second, the reverse of the dictionary's
      // key and value.
      if (name && text) request->setValue(text->utf8(), name->utf8());
    });
  }
  // Without a stored body the request keeps what make gave it, whereas the plain assignment below
  // overwrites its field even with null.
  if (auto body = decodeAs<QMHTTPBody>(coder, {"QMHTTPBody"}, "body")) request->body = body;
  request->postBodyContents = decodeAs<QMAPIPostBodyContents>(coder, {"QMAPIPostBodyContents"}, "postBodyContents");
  if (auto properties = decodeAs<platform::Dictionary>(coder, {"NSDictionary"}, "loggingProperties")) {
    // The field holds a mutable dictionary while the archive is asked for a plain one, hence the
    // mutable copy.
    request->loggingProperties = platform::cast<platform::MutableDictionary>(properties->mutableCopy());
  }
  request->loggingDict = decodeAs<platform::Dictionary>(coder, {"NSDictionary"}, "loggingDict");
  request->loggingFriendlyPath = decodeAs<platform::String>(coder, {"NSString"}, "loggingFriendlyPath");
  // The list names the element class beside the container, while the cast checks only the array
  // itself.
  request->usersToAuthenticate = decodeAs<platform::Array>(coder, {"NSArray", "QMUser"}, "usersToAuthenticate");
  request->experimentalRunWithQOS = coder.decodeInt64("experimentalRunWithQOS");
  request->stripSoftMatchableUserIdentifiableInformation =
      coder.decodeBool("stripSoftMatchableUserIdentifiableInformation");
  request->isAutoRedirectRequest = coder.decodeBool("isAutoRedirectRequest");
  request->isTrRerouteRequest = coder.decodeBool("isTrRerouteRequest");
  return request;
}

}  // namespace

void QMHTTPBody::encodeWithCoder(platform::Coder& coder) const {
  // The handlers stand in the order empty, data, generator, file, tailing file. The empty one
  // writes nothing, which is what decodeBody reads back as empty.
  match([] {}, [&](const Ref<platform::Data>& data) { coder.encodeObject(data, kBodyDataKey); },
        [&](const Generator&) {
          // Failing matters here: with no key written, the body would otherwise come back silently
          // as an empty one.
          failInvalid(coder, "A request body made by a stream generator cannot be archived.");
        },
        [&](const Ref<platform::URL>& file) { coder.encodeObject(file, kFileKey); },
        [&](const Ref<platform::URL>& file, uint64_t fileOffset, uint64_t endOffset, uint64_t fileBufferSize,
            uint64_t memoryBufferSize) {
          coder.encodeObject(file, kFileKey);
          // All four numbers are written even when zero, because decodeBody goes by the presence
          // of the keys.
          coder.encodeInt64(static_cast<int64_t>(fileOffset), kFileOffsetKey);
          coder.encodeInt64(static_cast<int64_t>(endOffset), kEndOffsetKey);
          coder.encodeInt64(static_cast<int64_t>(fileBufferSize), kFileBufferSizeKey);
          coder.encodeInt64(static_cast<int64_t>(memoryBufferSize), kMemoryBufferSizeKey);
        });
}

void QMURLRequest::encodeWithCoder(platform::Coder& coder) const {
  // Checked before the first key is written, so a refused request adds none of its fields to the
  // archive.
  if (bodyError) {
    failInvalid(coder, "The request's body could not be built, so the request cannot be archived.");
    return;
  }
  coder.encodeObject(URL, "URL");
  coder.encodeInt64(static_cast<int64_t>(HTTPMethod), "HTTPMethod");
  coder.encodeObject(allHTTPHeaderFields(), "allHTTPHeaderFields");
  coder.encodeInt64(static_cast<int64_t>(joinURLType), "joinURLType");
  coder.encodeObject(postBodyContents, "postBodyContents");
  coder.encodeObject(body, "body");
  coder.encodeObject(parameters(), "parameters");
  if (!module.empty()) coder.encodeObject(platform::str(module), "module");
  coder.encodeObject(loggingProperties, "loggingProperties");
  coder.encodeObject(loggingDict, "loggingDict");
  coder.encodeObject(loggingFriendlyPath, "loggingFriendlyPath");
  coder.encodeObject(usersToAuthenticate, "usersToAuthenticate");
  coder.encodeBool(forceQMAPIHeaders, "forceQMAPIHeaders");
  coder.encodeInt64(experimentalRunWithQOS, "experimentalRunWithQOS");
  coder.encodeBool(stripSoftMatchableUserIdentifiableInformation, "stripSoftMatchableUserIdentifiableInformation");
  coder.encodeBool(isAutoRedirectRequest, "isAutoRedirectRequest");
  coder.encodeBool(isTrRerouteRequest, "isTrRerouteRequest");
}

// Has to run before a request is decoded, since it ties the class names to the functions that
// rebuild the objects, nested ones included. Calls may repeat or overlap: call_once runs the block
// once, and a caller arriving meanwhile waits until it is done.
void QMURLRequest::registerCodingClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    QMAPIPostBodyContents::registerCodingClass();
    QMUser::registerCodingClass();
    platform::CodingRegistry::registerClass("QMHTTPBody", "NSObject",
                                            [](const platform::Coder& coder) -> platform::Id { return decodeBody(coder); });
    platform::CodingRegistry::registerClass(
        "QMURLRequest", "NSObject", [](const platform::Coder& coder) -> platform::Id { return decodeRequest(coder); });
  });
}
