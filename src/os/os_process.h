// The process around the library: hooks run when it forks.
#pragma once

class COsProcess {
 public:
  typedef void (*ForkHook)();

  // Registers hooks run by fork() (not by vfork or posix_spawn): `prepare`
  // in the forking thread before the fork, `parent` in it afterwards, and
  // `child` in the child's only thread. Hooks registered later prepare
  // first and run last after the fork. False when they could not be
  // registered.
  static bool AtFork(ForkHook prepare, ForkHook parent, ForkHook child);
};
