#pragma once

// KORVANE_UNDER_SANITIZER: 1 when this test program is built with
// AddressSanitizer (by g++ or clang), 0 otherwise. Tests that replace the
// allocator, limit the address space or scan freed memory need to know.

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_UNDER_SANITIZER 1
#endif
#endif
#ifndef KORVANE_UNDER_SANITIZER
#define KORVANE_UNDER_SANITIZER 0
#endif
