/* The flat interface used from C: results of every call, and the line that
 * reaches the day's log file. Runs in a fresh temporary directory. */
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
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  static char buffer[65536];
  size_t n = fread(buffer, 1, sizeof(buffer) - 1, f);
  buffer[n] = '\0';
  fclose(f);
  return buffer;
}

int main(void) {
  char dir[] = "/tmp/norvlogger_c_test.XXXXXX";
  if (mkdtemp(dir) == NULL || chdir(dir) != 0) {
    perror("temporary directory");
    return 1;
  }

  LogFree(); /* nothing to free yet */
  CHECK(WriteLog("Reader", "Started", 3));
  CHECK(!WriteLog("Reader", "refused", 0));
  CHECK(!WriteLogEx("Reader", "refused", 7, 0, 2, 0));
  CHECK(WriteLogEx("Pump", "abc", 5, 1, 4, -7));
  CHECK(SetConfig("LogLevel", "WARNING"));
  CHECK(SetConfig("LogLevel", "WARNING"));
  CHECK(!SetConfig("LogLevel", "warning"));
  CHECK(!SetConfig("NoSuchKey", "1"));
  CHECK(!SetConfig("ServerPort", "0"));
  CHECK(WriteLog("Reader", "below the least level", 3));
  CHECK(WriteLog("Reader", "Stopped", 4));
  LogFree();
  LogFree();

  char path[64];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(path, sizeof(path), "Log/%Y-%m-%d.log", &local);
  const char* text = read_file(path);
  CHECK(text != NULL);
  if (text != NULL) {
    const char* started = strstr(text, "] INFO RUNNING 0 Reader Started \n");
    const char* hex = strstr(text, "] ERROR COMMUNICATION -7 Pump 616263 \n");
    const char* stopped = strstr(text, "] WARNING RUNNING 0 Reader Stopped \n");
    CHECK(started != NULL);
    CHECK(hex != NULL && hex > started);
    CHECK(stopped != NULL && stopped > hex);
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
