/*
 * Passes the hooks to pthread_atfork and turns its nonzero result into false.
 */
#include "os/os_process.h"

#include <pthread.h>

bool COsProcess::AtFork(ForkHook prepare, ForkHook parent, ForkHook child) {
  return pthread_atfork(prepare, parent, child) == 0;
}
