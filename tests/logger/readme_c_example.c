/* Mirrors the C example of README.md ("Logging in a few lines"); keep the
 * two the same. tests.cmake builds it as C and as C++. */
#include <norvlogger/norvlogger_c.h>

int main(void) {
  WriteLog("Reader", "Started", NORVLOG_LEVEL_INFO);
  WriteLogEx("Pump", "no answer", NORVLOG_LEVEL_ERROR, 0,
             NORVLOG_CATALOG_COMMUNICATION, -3);   /* text, error code -3 */
  LogFree();
  return 0;
}
