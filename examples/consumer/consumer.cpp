// A C++ host of the installed library: class-level writes, a record of its
// own through WriteToLog, and a run-time setting.
#include <cstdio>

#include <norvlogger/norvlogger.h>

#ifndef CONSUMER_WAY
#define CONSUMER_WAY "unknown"
#endif

int main() {
  int failures = 0;

  CNorvLogger::WriteLog("ConsumerCpp", INFO,
                        "built against the installed package (%s)",
                        CONSUMER_WAY);
  CNorvLogger::WriteLog("ConsumerCpp", WARNING, OPERATION, 42,
                        "pressure %d bar", 7);
  const char bytes[] = {0x01, static_cast<char>(0xab), static_cast<char>(0xff)};
  CNorvLogger::WriteLog("ConsumerCpp", INFO, COMMUNICATION, Binary, 0,
                        sizeof(bytes), bytes, "frame ");

  // A record built by the host; the logger queues a copy.
  CLogObjectMessage record;
  record.LogClassName("ConsumerCpp");
  record.LogLevel(ERROR);
  record.LogCatalog(PARAMETERS);
  record.ErrorCode(-3);
  record.LogMesssage("own record");
  if (!CNorvLogger::GetInstance()->WriteToLog(&record)) ++failures;

  // The port's key is ServerPort; LogServerPort is refused.
  if (CNorvLogger::SetConfig("LogServerPort", "9000")) ++failures;
  if (!CNorvLogger::SetConfig("RollingDays", "30")) ++failures;

  CNorvLogger::FreeInstance();
  std::printf("consumer_cpp (%s): %s\n", CONSUMER_WAY,
              failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
