#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/write_log_thread.h"

CCheckLSStatusThread* CWriteLogThread::GetServerThread(const char*) {
  return nullptr;
}

void CWriteLogThread::SetServerThread(CLogSettings*) {}

int CWriteLogThread::SendLogMessage(CLogObjectMessage*) { return -10000; }

int CWriteLogThread::SendLogConfig(CLogSettings*) { return -10000; }

size_t CWriteLogThread::ForwardRecords(LogList& batch, size_t position,
                                       CLogSettings*, CCheckLSStatusThread*) {
  try {
    WriteLocally(batch[position]);
  } catch (...) {
  }
  delete batch[position];
  batch[position] = nullptr;
  return position + 1;
}
