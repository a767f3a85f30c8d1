// What tests and benchmarks reach inside a writer: its pending list, its
// busy flag, its dispatch and its three parts.
#pragma once

#include <vector>

#include "config/log_settings_table.h"
#include "files/log_file_sink.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/write_log_thread.h"
#include "server/log_server_link.h"
#include "writer/log_queue.h"

class CWriteLogThreadTestPeer {
 public:
  static bool IsLogListEmpty(CWriteLogThread& writer) {
    return writer.IsLogListEmpty();
  }
  static bool Busy(const CWriteLogThread& writer) {
    return writer.busy_.load();
  }
  // Every record handed on: nothing pending and no batch in hand.
  static bool Drained(CWriteLogThread& writer) {
    return writer.IsLogListEmpty() && !writer.busy_.load();
  }
  // The records queued and not yet taken, oldest first; still the
  // writer's. Only while the writer is held (HeldQueue) or takes nothing.
  static std::vector<CLogObject*> Pending(CWriteLogThread& writer) {
    return writer.queue_->Peek();
  }
  // The pending list's bound, and the bytes it counts now.
  static void Bound(CWriteLogThread& writer, size_t bytes) {
    writer.queue_->Bound(bytes);
  }
  static size_t QueuedBytes(CWriteLogThread& writer) {
    return writer.queue_->QueuedBytes();
  }

  // A batch handed over on the caller's thread, its lines in their files
  // afterwards as after a batch of the main loop.
  static void ClientDispatch(CWriteLogThread& writer,
                             CWriteLogThread::LogList batch) {
    writer.ClientDispatch(batch);
    writer.FlushLogFile();
  }
  static void LoadAllLogConfiguration(CWriteLogThread& writer) {
    writer.LoadAllLogConfiguration();
  }
  static void UpdateConfig(CWriteLogThread& writer, const char* name) {
    writer.UpdateConfig(name);
  }

  static CLogFileSink& Files(CWriteLogThread& writer) { return *writer.files_; }
  static CLogSettingsTable& Settings(CWriteLogThread& writer) {
    return *writer.settings_;
  }
  static CLogServerLink& Link(CWriteLogThread& writer) { return *writer.link_; }
};
