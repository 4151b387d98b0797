// Item providers (`NSItemProvider`) and the conformance of uniform type identifiers, as a share
// extension receives them from the host sheet. The extension context that carries them is in
// extension_context.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/object.h"

namespace platform {

inline constexpr const char* kUTTypeURL = "public.url";
inline constexpr const char* kUTTypeFileURL = "public.file-url";
inline constexpr const char* kUTTypePlainText = "public.plain-text";
inline constexpr const char* kUTTypeImage = "public.image";
inline constexpr const char* kUTTypeMovie = "public.movie";

inline constexpr const char* kItemProviderErrorDomain = "NSItemProviderErrorDomain";
/// The provider has no item of the requested type.
inline constexpr long long kItemProviderUnavailableCoercionError = -1000;

/// True when `type` is `parent` or one of its ancestors in the system's type tree is (e.g.
/// "public.jpeg" conforms to "public.image", "public.file-url" to "public.url",
/// "public.utf8-plain-text" to "public.plain-text"). Identifiers compare without regard to case.
/// An identifier the tree does not know conforms only to itself.
[[nodiscard]] bool typeConformsTo(std::string_view type, std::string_view parent);

/// One shared object offered under one or more type identifiers. Items are registered by the
/// host (here: the program or a test) before the provider is handed over; after that the
/// provider is read-only and may be used from any thread.
///
/// `loadItemForTypeIdentifier` completes once, on a global queue, after the item's registered
/// delay: with the first registered item whose type conforms to the requested one, or with no
/// item and an error (kItemProviderErrorDomain, -1000) when there is none or when the item was
/// registered as failing.
class ItemProvider final : public Object {
 public:
  using Completion = std::function<void(const Id& item, const Ref<Error>& error)>;

  [[nodiscard]] static Ref<ItemProvider> make() { return std::make_shared<ItemProvider>(); }

  /// Offers `item` under `typeIdentifier`; its load completes `delayNanos` after it was asked.
  void registerItem(std::string typeIdentifier, Id item, uint64_t delayNanos = 0);
  /// Offers `typeIdentifier`, but loading it fails with `error`.
  void registerFailingItem(std::string typeIdentifier, Ref<Error> error, uint64_t delayNanos = 0);

  [[nodiscard]] std::vector<std::string> registeredTypeIdentifiers() const;
  [[nodiscard]] bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const;
  /// `options` are accepted and not used, as by the platform for the options this system passes.
  void loadItemForTypeIdentifier(std::string_view typeIdentifier, const Ref<Dictionary>& options,
                                 Completion completion) const;

  [[nodiscard]] std::string className() const override { return "ItemProvider"; }

 private:
  struct Entry {
    std::string type;
    Id item;
    Ref<Error> error;
    uint64_t delayNanos;
  };
  std::vector<Entry> entries_;
};

}  // namespace platform
