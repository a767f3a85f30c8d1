/* The flat interface used from C: results of every call, and the lines that
 * reach the day's log file. Runs in a fresh temporary directory. The same
 * source is built as C99, C11 and GNU C89 and as C++ (tests.cmake), so it
 * keeps declarations at the top of blocks and names levels and catalogs
 * only by the header's constants or as NorvLogLevel and NorvLogCatalog. */
#define _POSIX_C_SOURCE 200809L
#include <norvlogger/norvlogger_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                 \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static char* read_file(const char* path) {
  static char buffer[65536];
  size_t n;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  n = fread(buffer, 1, sizeof(buffer) - 1, f);
  buffer[n] = '\0';
  fclose(f);
  return buffer;
}

int main(void) {
  char dir[] = "/tmp/norvlogger_c_test.XXXXXX";
  /* The refused levels have no constant; a host names them by number. */
  const NorvLogLevel all = (NorvLogLevel)0;
  const NorvLogLevel off = (NorvLogLevel)7;
  char path[64];
  time_t now;
  struct tm local;
  const char* text;

  if (mkdtemp(dir) == NULL || chdir(dir) != 0) {
    perror("temporary directory");
    return 1;
  }

  CHECK(NORVLOG_LEVEL_TRACE == 1 && NORVLOG_LEVEL_FATAL == 6);
  CHECK(NORVLOG_CATALOG_VERSION == 0 && NORVLOG_CATALOG_COMMUNICATION == 4);

  LogFree(); /* nothing to free yet */
  CHECK(WriteLog("Reader", "Started", NORVLOG_LEVEL_INFO));
  CHECK(!WriteLog("Reader", "refused", all));
  CHECK(!WriteLogEx("Reader", "refused", off, 0, NORVLOG_CATALOG_RUNNING, 0));
  CHECK(WriteLogEx("Pump", "abc", NORVLOG_LEVEL_ERROR, 1,
                   NORVLOG_CATALOG_COMMUNICATION, -7));
  CHECK(WriteLogEx("Valve", "open", NORVLOG_LEVEL_FATAL, 0,
                   NORVLOG_CATALOG_PARAMETERS, 3));
  CHECK(SetConfig("LogLevel", "WARNING"));
  CHECK(SetConfig("LogLevel", "WARNING"));
  CHECK(!SetConfig("LogLevel", "warning"));
  CHECK(!SetConfig("NoSuchKey", "1"));
  CHECK(!SetConfig("ServerPort", "0"));
  CHECK(WriteLog("Reader", "below the least level", NORVLOG_LEVEL_INFO));
  CHECK(WriteLog("Reader", "Stopped", NORVLOG_LEVEL_WARNING));
  CHECK(LogFlush(10000));
  LogFree();
  LogFree();
  CHECK(LogFlush(0)); /* no logger: nothing to flush */

  now = time(NULL);
  localtime_r(&now, &local);
  strftime(path, sizeof(path), "Log/%Y-%m-%d.log", &local);
  text = read_file(path);
  CHECK(text != NULL);
  if (text != NULL) {
    const char* started = strstr(text, "] INFO RUNNING 0 Reader Started \n");
    const char* hex = strstr(text, "] ERROR COMMUNICATION -7 Pump 616263 \n");
    const char* valve = strstr(text, "] FATAL PARAMETERS 3 Valve open \n");
    const char* stopped = strstr(text, "] WARNING RUNNING 0 Reader Stopped \n");
    CHECK(started != NULL);
    CHECK(hex != NULL && hex > started);
    CHECK(valve != NULL && valve > hex);
    CHECK(stopped != NULL && stopped > valve);
    CHECK(strstr(text, "refused") == NULL);
    CHECK(strstr(text, "below the least level") == NULL);
  }
  if (failures == 0 && getenv("NORVTEST_KEEP") == NULL) {
    remove(path);
    remove("Log");
    remove("LogConfigs/Default.config");
    remove("LogConfigs");
    if (chdir("/") == 0) remove(dir);
  }
  printf("%s\n", failures == 0 ? "c_api_test passed" : "c_api_test FAILED");
  return failures == 0 ? 0 : 1;
}
