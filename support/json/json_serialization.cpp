// The exception guard and the guarded serialization calls.
#include "support/json/json_serialization.h"

#include <exception>
#include <iterator>
#include <new>
#include <typeinfo>

namespace support::json {

using platform::Error;
using platform::Id;
using platform::JSONSerialization;
using platform::Ref;

namespace {

// Runs JSON calls so that an exception becomes a plain failure value plus an Error. Each public
// method passes a lambda to QMJSONRunGuarded() that assigns a local result by reference; if the
// lambda throws first, that local keeps its initial null, 0 or false. Errors reach the caller by
// two routes: written by the lambda itself, or built here from the caught exception.
Ref<Error> guardError(const Ref<ExceptionObject>& caught) {
  auto userInfo = platform::MutableDictionary::make();
  if (caught) userInfo->setObject(caught, kQMJSONSerializationErrorExceptionKey);
  return Error::make(kQMJSONSerializationErrorDomain, 0, userInfo);
}

}  // namespace

// True means only that `block` did not throw; it may still have reported a failure through an
// error pointer it captured. In that case `errorOut` is not touched here.
bool QMJSONRunGuarded(const std::function<void()>& block, Ref<Error>* errorOut) {
  Ref<ExceptionObject> caught;
  try {
    block();
    return true;
  } catch (const platform::Exception& e) {
    caught = std::make_shared<ExceptionObject>(e.name(), e.reason(), e.userInfo());
  } catch (const std::exception& e) {
    // std::exception is polymorphic, so typeid gives the thrown object's dynamic type; the
    // spelling of its name depends on the implementation.
    caught = std::make_shared<ExceptionObject>(typeid(e).name(), e.what(), nullptr);
  } catch (...) {
    // Nothing describable was thrown: the error carries an empty user info.
  }
  if (errorOut) {
    // Building the error may itself fail to allocate; the caller still gets its null result.
    try {
      *errorOut = guardError(caught);
    } catch (...) {
      *errorOut = nullptr;
    }
  }
  return false;
}

Id QMJSONSerialization::JSONObjectWithData(const Ref<platform::Data>& data, unsigned options,
                                           Ref<Error>* error) {
  Id result;
  QMJSONRunGuarded(
      [&] {
        // Thrown inside the guard, so a null argument comes back as a null result with an Error,
        // not as an exception.
        if (!data) throw platform::Exception(platform::kInvalidArgumentException, "data parameter is nil");
        result = JSONSerialization::JSONObjectWithData(*data, options, error);
      },
      error);
  return result;
}

Id QMJSONSerialization::JSONObjectWithData(std::string_view bytes, unsigned options, Ref<Error>* error) {
  Id result;
  QMJSONRunGuarded([&] { result = JSONSerialization::JSONObjectWithData(bytes, options, error); }, error);
  return result;
}

Id QMJSONSerialization::JSONObjectWithStream(std::istream* stream, unsigned options, Ref<Error>* error) {
  Id result;
  QMJSONRunGuarded(
      [&] {
        if (!stream) throw platform::Exception(platform::kInvalidArgumentException, "stream parameter is nil");
        // Reads from the stream's current position to its end, holding the whole text in memory
        // before parsing starts.
        std::string bytes{std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>()};
        if (stream->bad()) {
          if (error) *error = Error::withDescription(JSONSerialization::kErrorDomain, JSONSerialization::kReadCorruptError, "The stream could not be read.");
          return;
        }
        result = JSONSerialization::JSONObjectWithData(bytes, options, error);
      },
      error);
  return result;
}

Ref<platform::Data> QMJSONSerialization::dataWithJSONObject(const Id& object, unsigned options,
                                                            Ref<Error>* error) {
  Ref<platform::Data> result;
  // This call takes no error argument, so `error` is set only when it throws.
  QMJSONRunGuarded([&] { result = JSONSerialization::dataWithJSONObject(object, options); }, error);
  return result;
}

long QMJSONSerialization::writeJSONObject(const Id& object, std::ostream* stream, unsigned options,
                                          Ref<Error>* error) {
  long written = 0;
  QMJSONRunGuarded(
      [&] {
        if (!stream) throw platform::Exception(platform::kInvalidArgumentException, "stream parameter is nil");
        // Serializing finishes before the first byte is written, so an object that throws here
        // leaves the stream untouched.
        auto data = JSONSerialization::dataWithJSONObject(object, options);
        const auto& bytes = data->bytes();
        stream->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Pushes buffered bytes out now, so that a late write failure shows in the stream state
        // tested next.
        stream->flush();
        if (!*stream) {
          // NSFileWriteUnknownError: the platform's code for a stream that refused the bytes.
          if (error) *error = Error::withDescription(JSONSerialization::kErrorDomain, 512, "The stream could not be written.");
          return;
        }
        // Reached only after a successful write and flush. A result of 0 therefore does not prove
        // that nothing was written, as a failed write may have sent some bytes.
        written = static_cast<long>(bytes.size());
      },
      error);
  return written;
}

bool QMJSONSerialization::isValidJSONObject(const Id& object) {
  bool valid = false;
  // With no error pointer, an exception during the check simply leaves `valid` false and its
  // details are dropped.
  QMJSONRunGuarded([&] { valid = JSONSerialization::isValidJSONObject(object); }, nullptr);
  return valid;
}

}  // namespace support::json
