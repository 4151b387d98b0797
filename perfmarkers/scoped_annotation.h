// Scoped marker blocks: a block of named work, optionally run inside the marker 0x343F2781 that
// carries the work's name and its normalised scope key as annotations, so slow named operations
// (the analytics store's statements, the core logger's batch capture) can be measured by name.
//
// The marker path is switched once per process by the predicate of socket 0x52E28861; with that
// socket empty (as in Pushmend) the block simply runs. With it on, socket 0x2E344667 may hand a
// definition that runs the block in its own way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/objects/object.h"

/// The marker of scoped blocks (876554113), on the shared logger.
inline constexpr int32_t kMRKScopedAnnotationMarkerId = 0x343F2781;

/// What a caller tells about its scope: extra annotations for the marker (e.g. the analytics
/// capture's "attr_id", "attr_category", "attr_action", "attr_size_bytes").
class MRKScopeDescriptor {
 public:
  virtual ~MRKScopeDescriptor() = default;
  /// Given the annotations built so far, extra entries to add, or null for none.
  [[nodiscard]] virtual platform::Ref<platform::Dictionary> extraAnnotations(const platform::Dictionary& annotations) const {
    (void)annotations;
    return nullptr;
  }
};

/// A definition of a scope (socket 0x2E344667's answer): runs the block it is handed, once.
using MRKScopedDefinition = std::function<void(const std::function<void()>& block)>;
/// Socket 0x52E28861's function: whether the marker path is on.
using MRKScopedAnnotationPredicateFunction = bool();
/// Socket 0x2E344667's function: the definition for a scope, or an empty one.
using MRKScopedDefinitionFunction = MRKScopedDefinition(const MRKScopeDescriptor* descriptor);

/// `runBlockInMRKScopedAnnotation`: runs `block` exactly once, on the calling thread, before it
/// returns. With the marker path on: the marker starts with the next instance key (from 1), is
/// annotated {"scoped_annotation_id": name, "scoped_annotation_key": scope key,
/// "missing_definition": true when no definition was found} plus the descriptor's extras, the
/// definition (or the block) runs, and the marker ends with action 2. `descriptor` may be null.
void runBlockInMRKScopedAnnotation(const std::string& name, const MRKScopeDescriptor* descriptor,
                                   const std::function<void()>& block);

/// The scope key of a name: split at every character that is not an ASCII letter, digit or "_"
/// and joined with "_"; every occurrence of `localeIdentifier` removed (ASCII case-insensitive,
/// nothing for an empty one); every "_" followed by digits removed.
[[nodiscard]] std::string MRKScopedAnnotationKey(const std::string& name, const std::string& localeIdentifier);

/// The locale identifier scope keys drop: the standard user default "kKVInternalLanguageOverride"
/// when set, else the current locale's identifier.
[[nodiscard]] std::string MRKScopedAnnotationLocaleIdentifier();

/// The next instance key (an atomic process-wide counter; the first is 1).
[[nodiscard]] int32_t MRKScopedAnnotationNextInstanceKey();
