/* A C host of the installed library, through the flat functions. */
#include <stdio.h>

#include <norvlogger/norvlogger_c.h>

#ifndef CONSUMER_WAY
#define CONSUMER_WAY "unknown"
#endif

int main(void) {
  int failures = 0;

  if (!WriteLog("ConsumerC", "flat write (" CONSUMER_WAY ")", 3)) ++failures;
  /* Text kind 1: the hex text of the bytes; catalog 4 COMMUNICATION. */
  if (!WriteLogEx("ConsumerC", "abc", 4, 1, 4, 7)) ++failures;
  /* Levels 0 (ALL) and 7 (OFF) are refused. */
  if (WriteLogEx("ConsumerC", "never", 7, 0, 2, 0)) ++failures;
  if (!SetConfig("Filter", "flat")) ++failures;
  if (SetConfig("NoSuchKey", "1")) ++failures;

  LogFree();
  printf("consumer_c (%s): %s\n", CONSUMER_WAY, failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
