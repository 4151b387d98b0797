/*
 * Answers typed parameter reads for one unit by choosing between an override, the unit's value
 * store and the caller's default. Public getters go through one of two shared templates, which
 * turn away stable specifiers, ask the overrides table and then call the virtual read of the
 * value's type. That read fetches the slot's info word or data byte, runs the exposure step when
 * an exposure kind is set, and decodes the value. The store pointer, the stack-trace adapter and
 * the exposure context are set up once in the constructor and only read afterwards.
 */
#include "rezadivuzizu/core/context/context.h"

#include "rezadivuzizu/params/overrides.h"
#include "rezadivuzizu/storage/value_store.h"

namespace rezadivuzizu {

namespace {

// These labels let the exposure step tell a read that logs by itself from an exposure asked for
// through logExposure.
const std::string kAutoExposure = "auto";
const std::string kManualExposure = "man";

/// What a typed getter with options needs of its value type.
template <typename T>
struct Typed;

// The primary template has no definition, so a getter instantiated for a type without a
// specialization fails to compile.
template <>
struct Typed<bool> {
  static constexpr uint32_t kType = kValueTypeBool;
  static bool has(const KVRezadiVuzizuOverridesTable& t, uint64_t s) { return t.hasBoolOverride(s); }
  static bool get(const KVRezadiVuzizuOverridesTable& t, uint64_t s, bool d) { return t.getBoolOverride(s, d); }
  static bool read(KVRezadiVuzizuContextBase& c, uint64_t s, bool d, bool w) { return c.readBool(s, d, w); }
};
template <>
struct Typed<int64_t> {
  static constexpr uint32_t kType = kValueTypeInt64;
  static bool has(const KVRezadiVuzizuOverridesTable& t, uint64_t s) { return t.hasInt64Override(s); }
  static int64_t get(const KVRezadiVuzizuOverridesTable& t, uint64_t s, int64_t d) { return t.getInt64Override(s, d); }
  static int64_t read(KVRezadiVuzizuContextBase& c, uint64_t s, int64_t d, bool w) { return c.readInt64(s, d, w); }
};
template <>
struct Typed<double> {
  static constexpr uint32_t kType = kValueTypeDouble;
  static bool has(const KVRezadiVuzizuOverridesTable& t, uint64_t s) { return t.hasDoubleOverride(s); }
  static double get(const KVRezadiVuzizuOverridesTable& t, uint64_t s, double d) { return t.getDoubleOverride(s, d); }
  static double read(KVRezadiVuzizuContextBase& c, uint64_t s, double d, bool w) { return c.readDouble(s, d, w); }
};
template <>
struct Typed<std::string> {
  static constexpr uint32_t kType = kValueTypeString;
  static bool has(const KVRezadiVuzizuOverridesTable& t, uint64_t s) { return t.hasStringOverride(s); }
  static std::string get(const KVRezadiVuzizuOverridesTable& t, uint64_t s, const std::string& d) {
    return t.getStringOverride(s, d);
  }
  static std::string read(KVRezadiVuzizuContextBase& c, uint64_t s, const std::string& d, bool w) {
    return c.readString(s, d, w);
  }
};

}  // namespace

// --- Base: typed getters -------------------------------------------------------------------------

namespace {

// The order of the checks decides which source is reported, and the first that applies ends the
// read. Only the last step calls the typed read, so only it can reach logRead; an override, a
// missing store or a missing entry returns before any exposure step.
template <typename T, typename D>
T getWithOptions(KVRezadiVuzizuContextBase& context, const KVRezadiVuzizuOverridesTable* overrides, uint64_t s,
                 const D& d, apiOptions& o) {
  if (isStableSpecifier(s)) {
    o.valueSource = kValueSourceMismatchStableId;
    return d;
  }
  // Checked before the overrides, so an override stored under this specifier cannot answer a
  // getter of another type.
  if (specifierValueType(s) != Typed<T>::kType) {
    if (o.isRequestForValueSource) o.valueSource = kValueSourceMismatchParamType;
    return d;
  }
  if (!o.isIgnoreOverride && overrides && Typed<T>::has(*overrides, s)) {
    if (o.isRequestForValueSource) o.valueSource = kValueSourceOverride;
    return Typed<T>::get(*overrides, s, d);
  }
  // Has to come before the entry check: without a store infoWord gives state 0x11, which would be
  // reported as a missing server value instead of no data on disk.
  if (!context.hasValidConfig()) {
    if (o.isRequestForValueSource) o.valueSource = kValueSourceNoDataOnDisk;
    return d;
  }
  // Only state 0x11 stops here. The null states 0x01 and 0x10 go on, so a null from the server can
  // still log its exposure.
  if (!context.hasServerEntry(s)) {
    if (o.isRequestForValueSource) o.valueSource = kValueSourceMissingServerValue;
    return d;
  }
  if (o.isRequestForValueSource) {
    // For example, state 0x00 reports a server value, 0x10 a null with an empty unit id, and the
    // remaining 0x01 a plain server null.
    o.valueSource = context.isServerValue(s)            ? kValueSourceServer
                    : context.isNullWithEmptyUnitId(s) ? kValueSourceServerReturnedNullEmptyUnitId
                                                        : kValueSourceServerReturnedNull;
  }
  return Typed<T>::read(context, s, d, o.isWithoutLogging);
}

// Leaves out the value-type check of getWithOptions: the table is asked for an override of the
// getter's type first, and a type mismatch is caught only in the typed read, which then returns
// the default.
template <typename T, typename D>
T getPlain(KVRezadiVuzizuContextBase& context, const KVRezadiVuzizuOverridesTable* overrides, uint64_t s,
           const D& d, bool withoutLogging) {
  if (isStableSpecifier(s)) return d;
  if (overrides && Typed<T>::has(*overrides, s)) return Typed<T>::get(*overrides, s, d);
  return Typed<T>::read(context, s, d, withoutLogging);
}

}  // namespace

bool KVRezadiVuzizuContextBase::getBool(uint64_t s, bool d) {
  return getPlain<bool>(*this, overridesTable_.get(), s, d, false);
}
int64_t KVRezadiVuzizuContextBase::getInt64(uint64_t s, int64_t d) {
  return getPlain<int64_t>(*this, overridesTable_.get(), s, d, false);
}
std::string KVRezadiVuzizuContextBase::getString(uint64_t s, const std::string& d) {
  return getPlain<std::string>(*this, overridesTable_.get(), s, d, false);
}
double KVRezadiVuzizuContextBase::getDouble(uint64_t s, double d) {
  return getPlain<double>(*this, overridesTable_.get(), s, d, false);
}
bool KVRezadiVuzizuContextBase::getBool(uint64_t s, bool d, apiOptions& o) {
  return getWithOptions<bool>(*this, overridesTable_.get(), s, d, o);
}
int64_t KVRezadiVuzizuContextBase::getInt64(uint64_t s, int64_t d, apiOptions& o) {
  return getWithOptions<int64_t>(*this, overridesTable_.get(), s, d, o);
}
double KVRezadiVuzizuContextBase::getDouble(uint64_t s, double d, apiOptions& o) {
  return getWithOptions<double>(*this, overridesTable_.get(), s, d, o);
}
std::string KVRezadiVuzizuContextBase::getString(uint64_t s, const std::string& d, apiOptions& o) {
  return getWithOptions<std::string>(*this, overridesTable_.get(), s, d, o);
}
// The true passed on makes logRead choose the access record instead of an exposure; overrides
// apply as in getBool.
bool KVRezadiVuzizuContextBase::getBoolWithoutLogging(uint64_t s, bool d) {
  return getPlain<bool>(*this, overridesTable_.get(), s, d, true);
}
int64_t KVRezadiVuzizuContextBase::getInt64WithoutLogging(uint64_t s, int64_t d) {
  return getPlain<int64_t>(*this, overridesTable_.get(), s, d, true);
}
std::string KVRezadiVuzizuContextBase::getStringWithoutLogging(uint64_t s, const std::string& d) {
  return getPlain<std::string>(*this, overridesTable_.get(), s, d, true);
}
double KVRezadiVuzizuContextBase::getDoubleWithoutLogging(uint64_t s, double d) {
  return getPlain<double>(*this, overridesTable_.get(), s, d, true);
}

bool KVRezadiVuzizuContextBase::hasValue(uint64_t s) {
  // Only string overrides (and the null set) count, whatever the value type.
  if (overridesTable_ && overridesTable_->hasStringOverride(s)) return true;
  // A stable specifier ends as false here, because infoWord gives it state 0x11.
  return isServerValue(s);
}

// The stable check must come first, since getTierOfLocal takes the slot bits as they are and would
// look up an unrelated slot.
uint8_t KVRezadiVuzizuContextBase::getTier(uint64_t s) {
  return isStableSpecifier(s) ? kNoTier : getTierOfLocal(s);
}

// --- V2 -------------------------------------------------------------------------------------------

/// Lets the exposure step ask this context's provider, and only when the flags want a trace.
class KVRezadiVuzizuContextV2::StackTraceAdapter final : public KVRezadiVuzizuStackTraceProvider {
 public:
  explicit StackTraceAdapter(const std::function<std::string()>& provider) : provider_(provider) {}
  // Bit 7 is the request: flags 0x81 want a trace, flags 0x03 do not.
  bool wantsStackTrace(uint32_t flags) override { return (flags & 0x80u) != 0; }
  std::string stackTrace() override { return provider_(); }

 private:
  // A reference, not a copy: it has to name the context's own stackTraceProvider_, a base-class
  // member that is destroyed after the adapter.
  const std::function<std::string()>& provider_;
};

KVRezadiVuzizuContextV2::KVRezadiVuzizuContextV2(std::shared_ptr<KVRezadiVuzizuValueStore> valueStore,
                                                 std::shared_ptr<KVRezadiVuzizuOverridesTable> overridesTable,
                                                 const std::shared_ptr<KVRezadiVuzizuLogger>& logger,
                                                 const std::shared_ptr<KVRezadiVuzizuExposureListener>& exposureListener,
                                                 std::function<std::string()> stackTraceProvider)
    : KVRezadiVuzizuContextBase(std::move(overridesTable)) {
  // Moved into the member before the adapter is built, because the adapter keeps a reference;
  // bound to the parameter, it would dangle once the constructor returns.
  stackTraceProvider_ = std::move(stackTraceProvider);
  // A store without content is dropped here and valueStore_ stays null, so the other methods need
  // to test only the pointer.
  if (valueStore && valueStore->hasContent()) {
    valueStoreOwner_ = std::move(valueStore);
    valueStore_ = valueStoreOwner_.get();
  }
  if (stackTraceProvider_) stackTraceAdapter_ = std::make_unique<StackTraceAdapter>(stackTraceProvider_);
  // The store and adapter are handed over as raw pointers. They stay valid because this context
  // owns both and, being declared last, exposure_ is destroyed before them.
  exposure_.store = valueStore_;
  exposure_.listener = exposureListener;
  exposure_.logger = logger;
  exposure_.stackTraceProvider = stackTraceAdapter_.get();
}

// Defined here because destroying the unique_ptr needs the complete StackTraceAdapter, which
// context.h only declares.
KVRezadiVuzizuContextV2::~KVRezadiVuzizuContextV2() = default;

// Callers can test bits without checking for a store: the missing word ends in 0x11, so its
// exposure kinds (0x6), stack-trace bit (0x8) and advanced-logging bit (0x40) are all clear.
uint32_t KVRezadiVuzizuContextV2::infoWord(uint64_t s) const {
  if (!valueStore_ || isStableSpecifier(s)) return kMissingInfoWord;
  uint32_t slot = specifierSlotId(s);
  switch (specifierValueType(s)) {
    case kValueTypeBool: return valueStore_->getBoolInfo(slot);
    case kValueTypeInt64: return valueStore_->getInt64Info(slot);
    case kValueTypeDouble: return valueStore_->getDoubleInfo(slot);
    case kValueTypeString: return valueStore_->getStringInfo(slot);
    default: return kMissingInfoWord;
  }
}

// Does not test the exposure kinds itself; callers do so with info & 0x6 first, which keeps the
// logger untouched for other slots.
void KVRezadiVuzizuContextV2::logRead(uint32_t info, uint64_t s, bool withoutLogging) const {
  if (withoutLogging)
    logReadWithoutExposure(exposure_, info);
  else
    logReadExposure(exposure_, info, kAutoExposure, s);
}

// Stable specifiers are not turned away here or in the other typed reads; the getters do that
// before calling.
bool KVRezadiVuzizuContextV2::readBool(uint64_t s, bool d, bool withoutLogging) {
  if (specifierValueType(s) != kValueTypeBool || !valueStore_) return d;
  uint32_t slot = specifierSlotId(s);
  uint8_t b = valueStore_->getBoolData(slot);
  // The data byte alone shows whether to log, so the info word is fetched only then. Logging comes
  // before the state check, so a server null with an exposure kind is logged although the default
  // is returned.
  if (b & 0x6u) logRead(valueStore_->getBoolInfo(slot), s, withoutLogging);
  // Byte 0x82 has state 0x00 and bit 7 set, so it gives true; 0x02 gives false; 0x83 has state
  // 0x01 and gives the default.
  return (b & 0x11u) == 0 ? (b & 0x80u) != 0 : d;
}

int64_t KVRezadiVuzizuContextV2::readInt64(uint64_t s, int64_t d, bool withoutLogging) {
  if (specifierValueType(s) != kValueTypeInt64 || !valueStore_) return d;
  uint32_t slot = specifierSlotId(s);
  // Fetched once and used for the exposure test, the log and the decoding of the value.
  uint32_t info = valueStore_->getInt64Info(slot);
  if (info & 0x6u) logRead(info, s, withoutLogging);
  return valueStore_->getInt64Data(slot, info, d);
}

double KVRezadiVuzizuContextV2::readDouble(uint64_t s, double d, bool withoutLogging) {
  if (specifierValueType(s) != kValueTypeDouble || !valueStore_) return d;
  uint32_t slot = specifierSlotId(s);
  uint32_t info = valueStore_->getDoubleInfo(slot);
  if (info & 0x6u) logRead(info, s, withoutLogging);
  return valueStore_->getDoubleData(slot, info, d);
}

std::string KVRezadiVuzizuContextV2::readString(uint64_t s, const std::string& d, bool withoutLogging) {
  if (specifierValueType(s) != kValueTypeString || !valueStore_) return d;
  uint32_t slot = specifierSlotId(s);
  uint32_t info = valueStore_->getStringInfo(slot);
  if (info & 0x6u) logRead(info, s, withoutLogging);
  // Builds a string of its own, so the caller's result does not point into the store or at the
  // default.
  return std::string(valueStore_->getStringData(slot, info, d));
}

// Overrides are not consulted, so an overridden parameter still logs its stored info word. A
// stable specifier or a slot without a word logs nothing, since 0x11 & 0x6 is 0.
void KVRezadiVuzizuContextV2::logExposure(uint64_t s) {
  if (!valueStore_) return;
  uint32_t info = infoWord(s);
  if (info & 0x6u) logReadExposure(exposure_, info, kManualExposure, s);
}

// The upper 24 bits are the index: info word 0x00000502 asks the store for logging id 5. A missing
// word asks for index 0xFFFFFF.
std::string KVRezadiVuzizuContextV2::getLoggingID(uint64_t s) {
  return valueStore_ ? valueStore_->getLoggingId(infoWord(s) >> 8) : std::string();
}

// By the layout in context.h, an info word with bits 1 and 3 set (0x0A) gives flags 0x81, and the
// missing word gives 0.
uint8_t KVRezadiVuzizuContextV2::getLoggingFlags(uint64_t s) {
  return static_cast<uint8_t>(exposureFlagsOfInfo(infoWord(s)));
}

int32_t KVRezadiVuzizuContextV2::getEpVersion(uint32_t configKey) {
  return valueStore_ ? valueStore_->getEpVersion(configKey) : 0x7FFFFFFF;
}

int32_t KVRezadiVuzizuContextV2::getStoreField22() {
  return valueStore_ ? static_cast<int32_t>(valueStore_->getField22()) : 0;
}

std::string KVRezadiVuzizuContextV2::getAppVersion() { return valueStore_ ? valueStore_->getAppVersion() : std::string(); }

int64_t KVRezadiVuzizuContextV2::getCacheTimestamp() { return valueStore_ ? valueStore_->getCacheTimestamp() : 0; }

uint64_t KVRezadiVuzizuContextV2::getPayloadSize() { return valueStore_ ? valueStore_->getPayloadSize() : 0; }

bool KVRezadiVuzizuContextV2::isAdvancedLoggingEnabled(uint64_t s) {
  return valueStore_ && (infoWord(s) & 0x40u) != 0;
}

// The tier is looked up by value type and slot together, as a slot number counts only within its
// type.
uint8_t KVRezadiVuzizuContextV2::getTierOfLocal(uint64_t s) {
  if (!valueStore_) return kNoTier;
  return valueStore_->getTier(static_cast<int32_t>(specifierValueType(s)), specifierSlotId(s));
}

}  // namespace rezadivuzizu
