// Lock rules the compiler checks: clang's -Wthread-safety analysis reads these
// attributes and refuses code that touches a GUARDED_BY member without its lock. Other
// compilers see nothing. Use Mutex and MutexLock (base/mutex.h), which carry them.
#pragma once

#if defined(__clang__)
#define QELVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QELVA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QELVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QELVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QELVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QELVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QELVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QELVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QELVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QELVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QELVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QELVA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QELVA_THREAD_ANNOTATION(no_thread_safety_analysis)
