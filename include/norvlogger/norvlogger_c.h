/* The flat interface of the logger, for hosts in C and C++. No exception
 * ever crosses it. Texts are narrow and zero-terminated. */
#ifndef NORVLOGGER_NORVLOGGER_C_H
#define NORVLOGGER_NORVLOGGER_C_H

#include "norvlogger/export.h"

#ifdef __cplusplus
#include "norvlogger/log_types.h"
typedef ELogLevel NorvLogLevel;
typedef ELogCatalogs NorvLogCatalog;
extern "C" {
#else
#include <stdbool.h>
#include <stdint.h>
/* Levels: 0 ALL (refused), 1 TRACE, 2 DEBUG, 3 INFO, 4 WARNING, 5 ERROR,
 * 6 FATAL, 7 OFF (refused). Catalogs: 0 VERSION, 1 PARAMETERS, 2 RUNNING,
 * 3 OPERATION, 4 COMMUNICATION. */
typedef int32_t NorvLogLevel;
typedef int32_t NorvLogCatalog;
#endif

/* Queues one message. `text` is converted from the locale's code set to
 * UTF-8 (textKind 0) or written as the hex text of its bytes (textKind 1).
 * False for the levels 0 and 7. Thread safe. */
NORVLOGGER_API bool WriteLogEx(const char* className, const char* text,
                               NorvLogLevel level, int textKind,
                               NorvLogCatalog catalog, int errorCode);
/* WriteLogEx(className, text, level, 0, RUNNING, 0). */
NORVLOGGER_API bool WriteLog(const char* className, const char* text,
                             NorvLogLevel level);
/* Applies one run-time setting; true when the value was accepted. */
NORVLOGGER_API bool SetConfig(const char* key, const char* value);
/* Writes or sends everything queued, then releases the logger. Call it once,
 * after the other threads have stopped logging. */
NORVLOGGER_API void LogFree(void);

#ifdef __cplusplus
}
#endif

#endif
