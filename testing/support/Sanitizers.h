// BW_ADDRESS_SANITIZER is defined where the code is built with AddressSanitizer, whichever the
// compiler: a sanitized program handles fatal signals itself, and tests of how a signal ends a
// program expect the sanitizer's report there.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BW_ADDRESS_SANITIZER 1
#endif
#endif
