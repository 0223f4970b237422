// Attributes for clang's thread-safety analysis (-Wthread-safety): which mutex guards a member,
// which a function needs held, takes or lets go. The clang build checks them at every use;
// under other compilers they expand to nothing. Use them with the annotated Mutex of
// platform/mutex.h: std::mutex carries no such attributes.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (mutexes) of the kind `name`, e.g. "mutex".
#define QX_CAPABILITY(name) QX_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold capabilities for their lifetime (scoped locks).
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)

// On a member or global: read and written only with `mu` held.
#define QX_GUARDED_BY(mu) QX_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member or global: what it points at is used only with `mu` held.
#define QX_PT_GUARDED_BY(mu) QX_THREAD_ANNOTATION(pt_guarded_by(mu))

// On a function: callers hold the mutexes (exclusively, or at least shared).
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QX_REQUIRES_SHARED(...) QX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: callers must not hold the mutexes (it takes them itself).
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes the mutexes (none named: the object itself) and returns holding them.
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QX_ACQUIRE_SHARED(...) QX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function returning bool: it holds the mutexes on return exactly when it returns `result`.
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it lets the held mutexes go (none named: the object itself).
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QX_RELEASE_SHARED(...) QX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// On a function: the analysis does not look into its body. Give the reason beside it.
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
