/* One export macro for every class and function that hosts may use.
 * The library is built with hidden visibility; only what carries this
 * macro appears in the dynamic symbol table. C89 as well as C++: the flat
 * interface's header includes it. */
#pragma once

#if defined(NORVLOGGER_STATIC_DEFINE)
#define NORVLOGGER_API
#else
#define NORVLOGGER_API __attribute__((visibility("default")))
#endif
