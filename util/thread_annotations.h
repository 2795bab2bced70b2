// Lock annotations in the style of Clang's thread-safety analysis. They
// document which lock guards a field; Clang can check them where the lock
// types are annotated, other compilers ignore them.
#pragma once

#if defined(__clang__)
#define QUELBA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUELBA_THREAD_ANNOTATION(x)
#endif

// The field is read and written only while holding `mu`.
#define GUARDED_BY(mu) QUELBA_THREAD_ANNOTATION(guarded_by(mu))
// The pointee is read and written only while holding `mu`.
#define PT_GUARDED_BY(mu) QUELBA_THREAD_ANNOTATION(pt_guarded_by(mu))
// `mu` is taken before the named locks.
#define ACQUIRED_BEFORE(...) QUELBA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The function must be called with `mu` held.
#define REQUIRES(...) QUELBA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
