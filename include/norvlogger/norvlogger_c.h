/* The flat interface of the logger, for hosts in C and C++. No exception
 * ever crosses it. Texts are narrow and zero-terminated. */
#ifndef NORVLOGGER_NORVLOGGER_C_H
#define NORVLOGGER_NORVLOGGER_C_H

#include "norvlogger/export.h"

#ifdef __cplusplus
#include "norvlogger/log_types.h"
typedef ELogLevel NorvLogLevel;
typedef ELogCatalogs NorvLogCatalog;
#else
#include <stdbool.h>
#include <stdint.h>
typedef int32_t NorvLogLevel;
typedef int32_t NorvLogCatalog;
#endif

/* Names for the levels and catalogs, spelled the same in C and C++. In C++
 * they have the parameter types (a cast, no enumerator name), so a C host's
 * code compiles as C++ too and a host macro named DEBUG or VERSION cannot
 * touch them. The levels 0 (ALL) and 7 (OFF) have no constant: the flat
 * functions refuse them. */
#ifdef __cplusplus
#define NORVLOG_LEVEL_TRACE static_cast< ::NorvLogLevel>(1)
#define NORVLOG_LEVEL_DEBUG static_cast< ::NorvLogLevel>(2)
#define NORVLOG_LEVEL_INFO static_cast< ::NorvLogLevel>(3)
#define NORVLOG_LEVEL_WARNING static_cast< ::NorvLogLevel>(4)
#define NORVLOG_LEVEL_ERROR static_cast< ::NorvLogLevel>(5)
#define NORVLOG_LEVEL_FATAL static_cast< ::NorvLogLevel>(6)
#define NORVLOG_CATALOG_VERSION static_cast< ::NorvLogCatalog>(0)
#define NORVLOG_CATALOG_PARAMETERS static_cast< ::NorvLogCatalog>(1)
#define NORVLOG_CATALOG_RUNNING static_cast< ::NorvLogCatalog>(2)
#define NORVLOG_CATALOG_OPERATION static_cast< ::NorvLogCatalog>(3)
#define NORVLOG_CATALOG_COMMUNICATION static_cast< ::NorvLogCatalog>(4)
#else
#define NORVLOG_LEVEL_TRACE ((NorvLogLevel)1)
#define NORVLOG_LEVEL_DEBUG ((NorvLogLevel)2)
#define NORVLOG_LEVEL_INFO ((NorvLogLevel)3)
#define NORVLOG_LEVEL_WARNING ((NorvLogLevel)4)
#define NORVLOG_LEVEL_ERROR ((NorvLogLevel)5)
#define NORVLOG_LEVEL_FATAL ((NorvLogLevel)6)
#define NORVLOG_CATALOG_VERSION ((NorvLogCatalog)0)
#define NORVLOG_CATALOG_PARAMETERS ((NorvLogCatalog)1)
#define NORVLOG_CATALOG_RUNNING ((NorvLogCatalog)2)
#define NORVLOG_CATALOG_OPERATION ((NorvLogCatalog)3)
#define NORVLOG_CATALOG_COMMUNICATION ((NorvLogCatalog)4)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Queues one message. `text` is converted from the locale's code set to
 * UTF-8 (textKind 0) or written as the hex text of its bytes (textKind 1).
 * False for the levels 0 and 7. Thread safe. */
NORVLOGGER_API bool WriteLogEx(const char* className, const char* text,
                               NorvLogLevel level, int textKind,
                               NorvLogCatalog catalog, int errorCode);
/* WriteLogEx(className, text, level, 0, NORVLOG_CATALOG_RUNNING, 0). */
NORVLOGGER_API bool WriteLog(const char* className, const char* text,
                             NorvLogLevel level);
/* Applies one run-time setting; true when the value was accepted. */
NORVLOGGER_API bool SetConfig(const char* key, const char* value);
/* Writes or sends everything queued before the call, then releases the
 * logger. Call it once, after the other threads have stopped logging. */
NORVLOGGER_API void LogFree(void);
/* Waits up to timeoutMs milliseconds until every message queued before the
 * call is in its file or delivered to its server; the logger stays. False
 * when the time ran out or a write failed. Thread safe. */
NORVLOGGER_API bool LogFlush(unsigned int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
