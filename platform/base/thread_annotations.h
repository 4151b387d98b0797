// Attributes for clang's thread-safety analysis (-Wthread-safety, an error in clang builds): a
// member says which mutex guards it, a function which mutexes it needs held or takes, and the
// compiler checks every access. Other compilers see nothing. The annotated mutex and lock types
// are in mutex.h.
#pragma once

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

/// A type whose objects are locks (a mutex).
#define KV_CAPABILITY(name) KV_THREAD_ANNOTATION(capability(name))
/// A type whose objects hold a lock for their lifetime (an RAII lock).
#define KV_SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)
/// The member may be read or written only with the mutex held.
#define KV_GUARDED_BY(mutex) KV_THREAD_ANNOTATION(guarded_by(mutex))
/// What the pointer member points to may be touched only with the mutex held.
#define KV_PT_GUARDED_BY(mutex) KV_THREAD_ANNOTATION(pt_guarded_by(mutex))
/// The function must be called with the mutexes held (exclusively / at least shared).
#define KV_REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KV_REQUIRES_SHARED(...) KV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/// The function must be called without the mutexes held (it takes them itself).
#define KV_EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function takes / releases the mutexes (none named: the object itself).
#define KV_ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KV_ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KV_RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KV_RELEASE_SHARED(...) KV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KV_RELEASE_GENERIC(...) KV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define KV_TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// The function checks, or promises, that the calling thread holds the mutex.
#define KV_ASSERT_CAPABILITY(mutex) KV_THREAD_ANNOTATION(assert_capability(mutex))
/// The function returns a reference to the mutex.
#define KV_RETURN_CAPABILITY(mutex) KV_THREAD_ANNOTATION(lock_returned(mutex))
/// The analysis skips this function. Every use says beside it why the analysis cannot follow.
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)
