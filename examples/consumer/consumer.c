/* A C host of the installed library, through the flat functions. */
#include <stdio.h>

#include <norvlogger/norvlogger_c.h>

#ifndef CONSUMER_WAY
#define CONSUMER_WAY "unknown"
#endif

int main(void) {
  int failures = 0;

  if (!WriteLog("ConsumerC", "flat write (" CONSUMER_WAY ")",
                NORVLOG_LEVEL_INFO)) {
    ++failures;
  }
  /* Text kind 1: the hex text of the bytes. */
  if (!WriteLogEx("ConsumerC", "abc", NORVLOG_LEVEL_WARNING, 1,
                  NORVLOG_CATALOG_COMMUNICATION, 7)) {
    ++failures;
  }
  /* Levels 0 (ALL) and 7 (OFF) are refused; they have no constant. */
  if (WriteLogEx("ConsumerC", "never", (NorvLogLevel)7, 0,
                 NORVLOG_CATALOG_RUNNING, 0)) {
    ++failures;
  }
  if (!SetConfig("Filter", "flat")) ++failures;
  if (SetConfig("NoSuchKey", "1")) ++failures;

  LogFree();
  printf("consumer_c (%s): %s\n", CONSUMER_WAY, failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
