// Whether the test program runs under ThreadSanitizer, for the few tests whose timing it changes.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TESS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESS_UNDER_TSAN 1
#endif
#endif
