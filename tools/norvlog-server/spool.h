// The relay's spool: records kept in files under one directory until the
// relay releases them, so that they survive a stop or crash of the server
// and wait while the receiver is away.
//
// The records form one byte stream, cut into segment files named after the
// stream position of their first byte ("%016llx.seg"); each record is a
// length, a checksum and the payload. The file "head" holds the position
// of the first record not yet released. One thread appends (the poll
// thread), one reads and releases (the relay's); every member is safe
// under that split.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace norvserver {

// Records read from the spool, back to back in `data`.
struct SpoolBatch {
  struct Entry {
    size_t offset;
    uint32_t length;
    // The stream position just after the record: what releasing it takes.
    uint64_t end;
  };
  std::string data;
  std::vector<Entry> entries;
  void Clear() {
    data.clear();
    entries.clear();
  }
};

class CSpool {
 public:
  // Bytes of each record before its payload.
  static const size_t kRecordHeader = 8;

  // Appends one record holding `length` bytes of `payload` to `out`, as
  // Append takes them. Safe on any thread.
  static void EncodeRecord(std::string& out, const char* payload,
                           size_t length);

  // The spool in `dir`, full once `maxBytes` are held.
  CSpool(const std::string& dir, uint64_t maxBytes);
  ~CSpool();
  CSpool(const CSpool&) = delete;
  CSpool& operator=(const CSpool&) = delete;

  // Makes the directory, or takes up the records left in it by an earlier
  // run (a record cut short at the end of the last file is dropped). False,
  // with the reason in `error`, when it cannot.
  bool Open(std::string& error);

  // Writer: appends `count` records encoded by EncodeRecord. False when
  // they could not be written; the spool then stays as it was.
  bool Append(const std::string& records, size_t count);

  // Reader: the records after the read position, at most `maxRecords`,
  // moved past; waits up to `waitMs` when there are none. Empty when none
  // came (or WakeReader was called); with `maxRecords` 0 only the wait.
  void Read(SpoolBatch& batch, size_t maxRecords, int waitMs);
  // Reader: the read position goes back to the first record not released,
  // so the records read since are read again.
  void Rewind();
  // Reader: releases the records that end at or before `end`; whole
  // segment files behind it are deleted once the head is saved.
  void Release(uint64_t end);
  // Reader: writes the head file and deletes the files released.
  void SaveHead();
  // Ends a wait in Read at once.
  void WakeReader();

  // Bytes held, released ones not counted.
  uint64_t Bytes() const;
  bool Full() const { return Bytes() >= maxBytes_; }

 private:
  struct Segment {
    uint64_t start;
    uint64_t end;
  };

  std::string PathOf(uint64_t start) const;
  // The end of the last whole, intact record of the file at `path` that
  // starts at stream position `start`, `size` bytes long.
  uint64_t IntactEnd(const std::string& path, uint64_t start, uint64_t size);
  bool StartSegment(uint64_t start);
  // Reader: reads records of `segment` from `readAt_` on.
  void ReadSegment(SpoolBatch& batch, size_t maxRecords, Segment segment);

  const std::string dir_;
  const uint64_t maxBytes_;
  const uint64_t segmentBytes_;

  // Writer only.
  int writeFd_ = -1;

  // Shared, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable appended_;
  std::deque<Segment> segments_;
  uint64_t written_ = 0;
  uint64_t head_ = 0;
  bool wake_ = false;

  // Reader only.
  uint64_t readAt_ = 0;
  uint64_t savedHead_ = 0;
  bool headSaved_ = false;
  int readFd_ = -1;
  uint64_t readFdStart_ = UINT64_MAX;
  std::vector<char> chunk_;
};

}  // namespace norvserver
