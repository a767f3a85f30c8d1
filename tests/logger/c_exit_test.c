/* A C host that ends by returning from main without LogFree: every line it
 * wrote is in the day's file. Run with a count, the program is that host:
 * it writes so many lines in the current directory and returns. Run without
 * one, it runs itself as the host in a fresh temporary directory, once with
 * a single line and once with 5,000, and counts the lines written. */
#define _POSIX_C_SOURCE 200809L
#include <norvlogger/norvlogger_c.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int host(int count) {
  int i;
  for (i = 0; i < count; ++i) {
    if (!WriteLog("Host", "line", NORVLOG_LEVEL_INFO)) return 2;
  }
  return 0; /* no LogFree */
}

static long count_lines(const char* path) {
  long lines = 0;
  int c;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  while ((c = fgetc(f)) != EOF) {
    if (c == '\n') ++lines;
  }
  fclose(f);
  return lines;
}

/* The lines the host left in its directory, or -1 when it did not end
 * with 0 within the bound. */
static long run_host(int count) {
  char dir[] = "/tmp/norvlogger_c_exit.XXXXXX";
  char text[16];
  char path[128];
  time_t now;
  struct tm local;
  int status = -1;
  int waited;
  long lines;
  pid_t pid;

  if (mkdtemp(dir) == NULL) return -1;
  snprintf(text, sizeof(text), "%d", count);
  pid = fork();
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(3);
    execl("/proc/self/exe", "c_exit_test", text, (char*)NULL);
    _exit(4);
  }
  if (pid < 0) return -1;
  /* 30 s at most, then the host counts as hung. */
  for (waited = 0; waited < 3000; ++waited) {
    struct timespec pause = {0, 10000000};
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    nanosleep(&pause, NULL);
  }
  if (waited == 3000) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    fprintf(stderr, "host of %d lines hung\n", count);
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "host of %d lines ended with status %d\n", count, status);
    return -1;
  }
  now = time(NULL);
  localtime_r(&now, &local);
  strftime(text, sizeof(text), "%Y-%m-%d", &local);
  snprintf(path, sizeof(path), "%s/Log/%s.log", dir, text);
  lines = count_lines(path);
  remove(path);
  snprintf(path, sizeof(path), "%s/Log", dir);
  remove(path);
  snprintf(path, sizeof(path), "%s/LogConfigs/Default.config", dir);
  remove(path);
  snprintf(path, sizeof(path), "%s/LogConfigs", dir);
  remove(path);
  remove(dir);
  return lines;
}

int main(int argc, char** argv) {
  const int counts[2] = {1, 5000};
  int failures = 0;
  int i;
  if (argc > 1) return host(atoi(argv[1]));
  for (i = 0; i < 2; ++i) {
    long lines = run_host(counts[i]);
    if (lines != counts[i]) {
      fprintf(stderr, "%d lines written, %ld in the file\n", counts[i], lines);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
