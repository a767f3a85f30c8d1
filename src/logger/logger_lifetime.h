// The logger across the life of the process: what is queued is written when
// the process exits without LogFree, and the child of a fork() gets a logger
// of its own.
#pragma once

#include "norvlogger/monitored_section.h"

class CNorvLogger;

// Static only. The lifetime lock is the outermost lock of the library:
// FreeInstance, the exit drain and the fork hooks hold it, in that order
// before s_WriteLogMonitorSection, the logger's locks and every lock they
// lead to.
class CLoggerLifetime {
 public:
  // Registers the fork hooks, once per process; any thread, no lock held.
  static void Install();
  // Never destroyed, like the other static locks.
  static CMonitoredSection& Lock();
  // On a logger just made in the child of a fork (under
  // s_WriteLogMonitorSection): it logs under the host name that the
  // parent's logger had. Only the first logger of the child inherits.
  static void Inherit(CNorvLogger& logger);
  // At the normal end of the process: writes what is queued, with the
  // bound of the writer's Stop, and stops the writer. The logger stays, so
  // that host threads still writing find it; their records are dropped.
  // Nothing to do after LogFree.
  static void DrainAtExit();
  // A logger that FreeInstance stopped rests here instead of being
  // destroyed: a write that loaded its pointer just before may still be in
  // it. The next GetInstance wakes it rather than make another. Both under
  // s_WriteLogMonitorSection; Wake gives null when none rests.
  static void Rest(CNorvLogger* logger);
  static CNorvLogger* Wake();

 private:
  // Take the static locks (lifetime, s_WriteLogMonitorSection, settings
  // store, diagnostic log, record pool), in that order, and give them back.
  static void PrepareFork();
  static void ParentAfterFork();
  // In the child the locks are made anew, and the parent's logger, whose
  // threads stayed behind, is set aside: its queue belongs to the parent.
  static void ChildAfterFork();
};
