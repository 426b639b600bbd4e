// Which sanitizer the test program runs under, for the few tests whose timing it changes.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TESS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESS_UNDER_TSAN 1
#endif
#endif

#if defined(TESS_UNDER_TSAN) || defined(__SANITIZE_ADDRESS__)
#define TESS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESS_UNDER_SANITIZER 1
#endif
#endif
