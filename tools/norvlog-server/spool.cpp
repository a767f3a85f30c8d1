/*
 * Keeps a queue of checksummed records on disk as one stream of byte positions spread over segment
 * files, shared by one appending and one reading thread. Open rebuilds the segment list and the
 * head from the directory, so it comes before the other calls. Append writes to the newest file
 * and then raises written_; Read copies a segment's bounds under the mutex and reads the file
 * without it, moving readAt_ on. Release moves head_ in memory only; SaveHead puts it on disk and
 * deletes the files behind it.
 */
#include "norvlog-server/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace norvserver {
namespace {

const char kSegmentSuffix[] = ".seg";
const size_t kHexDigits = 16;
const uint64_t kMaxSegment = 8 * 1024 * 1024;
const uint64_t kMinSegment = 64 * 1024;
// What one read takes from a file, unless a record is larger.
const size_t kReadChunk = 256 * 1024;
// A record longer than this is taken for a damaged length.
const uint32_t kMaxRecord = 16 * 1024 * 1024;

// An empty payload gives the start value, not 0, so a stretch of zero bytes does not pass for a
// run of empty records.
uint32_t Checksum(const char* data, size_t length) {
  // FNV-1a: cheap, and enough to tell a damaged record.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 16777619u;
  }
  return hash;
}

// Lowest byte first whatever the host's order: 300 is stored as 2C 01 00 00.
void PutWord(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

uint32_t GetWord(const char* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // Through unsigned char first: a negative char would spread its sign over the higher bytes.
    value |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  }
  return value;
}

// Goes on after a short write. On false a part of the data may already be in the file; Append cuts
// it off again.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns fewer bytes than asked for only at the end of the file, and -1 on an error, so callers
// compare the result with the size they wanted.
ssize_t ReadAt(int fd, char* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The stream position a segment's file name gives; false for other files.
bool SegmentStart(const char* name, uint64_t& start) {
  // Only names PathOf can make are taken, 16 lower-case hex digits and the suffix:
  // "0000000000010000.seg" gives 65536, while "head" and "head.new" fail on their length.
  if (std::strlen(name) != kHexDigits + sizeof(kSegmentSuffix) - 1 ||
      std::strcmp(name + kHexDigits, kSegmentSuffix) != 0) {
    return false;
  }
  start = 0;
  for (size_t i = 0; i < kHexDigits; ++i) {
    const char c = name[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
    if (digit < 0) return false;
    start = (start << 4) | static_cast<uint64_t>(digit);
  }
  return true;
}

}  // namespace

// A payload of 5 bytes adds 13 to `out`. Records encoded one after another form a string that
// Append writes in one go. A payload must stay within kMaxRecord, or reading takes its length for
// a damaged one.
void CSpool::EncodeRecord(std::string& out, const char* payload,
                          size_t length) {
  char header[kRecordHeader];
  PutWord(header, static_cast<uint32_t>(length));
  PutWord(header + 4, Checksum(payload, length));
  out.append(header, sizeof(header));
  out.append(payload, length);
}

// A segment is an eighth of the limit, kept between 64 KiB and 8 MiB: a limit of 16 MiB gives 2
// MiB, one of 100 KiB gives 64 KiB. Smaller segments let disk space go back sooner, as only whole
// files are deleted.
CSpool::CSpool(const std::string& dir, uint64_t maxBytes)
    : dir_(dir),
      maxBytes_(maxBytes),
      segmentBytes_(std::max(kMinSegment, std::min(kMaxSegment, maxBytes / 8))) {}

// The head is not saved here: records released since the last SaveHead are held again after the
// next Open.
CSpool::~CSpool() {
  if (writeFd_ >= 0) ::close(writeFd_);
  if (readFd_ >= 0) ::close(readFd_);
}

std::string CSpool::PathOf(uint64_t start) const {
  char name[32];
  std::snprintf(name, sizeof(name), "%016" PRIx64 "%s", start, kSegmentSuffix);
  return dir_ + "/" + name;
}

bool CSpool::Open(std::string& error) {
  // Makes the last directory of the path only; its parent must exist.
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  DIR* listing = ::opendir(dir_.c_str());
  if (listing == nullptr) {
    error = "cannot read " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint64_t> starts;
  while (dirent* entry = ::readdir(listing)) {
    uint64_t start = 0;
    if (SegmentStart(entry->d_name, start)) starts.push_back(start);
  }
  ::closedir(listing);
  // readdir gives no order, but the loop below treats the last entry as the newest file, and Read
  // looks for the first segment that ends after its position.
  std::sort(starts.begin(), starts.end());

  // Without a head file every record found counts as not released, from the oldest segment on.
  uint64_t head = starts.empty() ? 0 : starts.front();
  const std::string text = [&] {
    std::string content;
    FILE* file = std::fopen((dir_ + "/head").c_str(), "re");
    if (file == nullptr) return content;
    char line[64] = "";
    if (std::fgets(line, sizeof(line), file) != nullptr) content = line;
    std::fclose(file);
    return content;
  }();
  if (!text.empty()) head = std::strtoull(text.c_str(), nullptr, 10);

  for (size_t i = 0; i < starts.size(); ++i) {
    const std::string path = PathOf(starts[i]);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    uint64_t end = starts[i] + static_cast<uint64_t>(info.st_size);
    // Only the last file can end in a record cut short by a crash.
    if (i + 1 == starts.size()) {
      // The torn tail must go from the file too: the next append lands at the file's end, and a
      // record's offset in the file has to equal its position less the segment's start.
      end = IntactEnd(path, starts[i], static_cast<uint64_t>(info.st_size));
      if (end < starts[i] + static_cast<uint64_t>(info.st_size) &&
          ::truncate(path.c_str(), static_cast<off_t>(end - starts[i])) != 0) {
        error = "cannot mend " + path + ": " + std::strerror(errno);
        return false;
      }
    }
    segments_.push_back({starts[i], end});
  }
  if (segments_.empty()) {
    // With no files left the stream goes on from the saved head, so a head of 5000 makes 5000 the
    // start of the next segment.
    written_ = head;
  } else {
    written_ = segments_.back().end;
    // The head is held within what the files cover: with files from 100 to 250, a head of 40
    // becomes 100 and one of 300 becomes 250.
    head = std::min(std::max(head, segments_.front().start), written_);
  }
  head_ = head;
  readAt_ = head_;
  savedHead_ = head_;
  // A last file that is already full is not opened again; writeFd_ stays -1 and the first Append
  // starts a new one.
  if (!segments_.empty() &&
      segments_.back().end - segments_.back().start < segmentBytes_) {
    writeFd_ = ::open(PathOf(segments_.back().start).c_str(),
                      O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  // headSaved_ is still false, so this writes the head even if it did not change, and it deletes
  // files an earlier run had released but not removed.
  SaveHead();
  return true;
}

uint64_t CSpool::IntactEnd(const std::string& path, uint64_t start,
                           uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return start;
  std::vector<char> data(static_cast<size_t>(size));
  ssize_t got = ReadAt(fd, data.data(), data.size(), 0);
  ::close(fd);
  if (got < 0) return start;
  size_t at = 0;
  const size_t length = static_cast<size_t>(got);
  while (at + kRecordHeader <= length) {
    const uint32_t payload = GetWord(&data[at]);
    // The length is checked before the checksum, which would otherwise run past the buffer. With
    // records of 40 and 40 bytes and 20 bytes of a third, the loop stops at 80.
    if (payload > kMaxRecord || at + kRecordHeader + payload > length ||
        Checksum(&data[at + kRecordHeader], payload) != GetWord(&data[at + 4])) {
      break;
    }
    at += kRecordHeader + payload;
  }
  return start + at;
}

bool CSpool::StartSegment(uint64_t start) {
  if (writeFd_ >= 0) ::close(writeFd_);
  writeFd_ = ::open(PathOf(start).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  // writeFd_ is now -1, so the next Append tries again to start a segment.
  if (writeFd_ < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  segments_.push_back({start, start});
  return true;
}

bool CSpool::Append(const std::string& records, size_t count) {
  if (records.empty() || count == 0) return true;
  uint64_t start = 0;
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!segments_.empty()) {
      start = segments_.back().start;
      end = segments_.back().end;
    }
  }
  // The size is looked at before the write, so one call's records stay in one file and no record
  // is split. With segments of 65536 bytes, a file holding 60000 still takes 10000 more; the call
  // after that starts a new file.
  if (writeFd_ < 0 || end - start >= segmentBytes_) {
    // Read without the lock, as only the writer changes written_ once Open is done.
    if (!StartSegment(written_)) return false;
    start = end = written_;
  }
  if (!WriteAll(writeFd_, records.data(), records.size())) {
    // Nothing half written stays for the reader or the next start.
    if (::ftruncate(writeFd_, static_cast<off_t>(end - start)) != 0) {
      ::close(writeFd_);
      writeFd_ = -1;
    }
    return false;
  }
  // Raised only after the write, so the reader finds every byte below a segment's end in its file.
  std::lock_guard<std::mutex> lock(mutex_);
  segments_.back().end += records.size();
  written_ += records.size();
  appended_.notify_one();
  return true;
}

// One call reads from one segment and about one chunk, so a batch can be smaller than `maxRecords`
// while more records are held.
void CSpool::Read(SpoolBatch& batch, size_t maxRecords, int waitMs) {
  batch.Clear();
  Segment segment{0, 0};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (readAt_ >= written_ && !wake_ && waitMs > 0) {
      appended_.wait_for(lock, std::chrono::milliseconds(waitMs),
                         [this] { return readAt_ < written_ || wake_; });
    }
    // A wake that came before the wait is still set here and made Read skip the wait; clearing it
    // lets the next call wait again.
    wake_ = false;
    if (readAt_ >= written_ || maxRecords == 0) return;
    bool found = false;
    for (const Segment& s : segments_) {
      if (readAt_ < s.end) {
        segment = s;
        found = true;
        break;
      }
    }
    if (!found) return;
  }
  // A gap between files (one lost outside the server) is stepped over.
  if (readAt_ < segment.start) readAt_ = segment.start;
  ReadSegment(batch, maxRecords, segment);
}

void CSpool::ReadSegment(SpoolBatch& batch, size_t maxRecords,
                         Segment segment) {
  // The descriptor is kept from call to call; bytes appended to the file later are seen through it
  // as well.
  if (readFdStart_ != segment.start) {
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = ::open(PathOf(segment.start).c_str(), O_RDONLY | O_CLOEXEC);
    readFdStart_ = segment.start;
  }
  uint64_t at = readAt_;
  const uint64_t limit = std::min<uint64_t>(segment.end, at + kReadChunk);
  chunk_.resize(static_cast<size_t>(limit - at));
  ssize_t got = readFd_ < 0 ? -1
                            : ReadAt(readFd_, chunk_.data(), chunk_.size(),
                                     at - segment.start);
  // The bytes up to the segment's end were written before that end was set, so a short read means
  // the file lost some, not that the writer is behind.
  bool damaged = got < static_cast<ssize_t>(chunk_.size());
  size_t used = 0;
  while (!damaged && batch.entries.size() < maxRecords &&
         used + kRecordHeader <= chunk_.size()) {
    const uint32_t length = GetWord(&chunk_[used]);
    const uint64_t recordEnd = at + used + kRecordHeader + length;
    // Records do not cross files, so one that reaches past the segment's end has a damaged length.
    if (length > kMaxRecord || recordEnd > segment.end) {
      damaged = true;
      break;
    }
    const char* payload = nullptr;
    std::string large;
    // With a chunk of 262144 bytes, a record at 262000 with 1000 bytes of payload does not fit. If
    // records came before it, the batch ends there and the next Read starts its chunk at this
    // record.
    if (used + kRecordHeader + length <= chunk_.size()) {
      payload = &chunk_[used + kRecordHeader];
    } else {
      // A record larger than what is left of the chunk: read on its own,
      // unless the batch already holds some.
      if (!batch.entries.empty()) break;
      large.resize(length);
      if (ReadAt(readFd_, &large[0], length,
                 at + used + kRecordHeader - segment.start) !=
          static_cast<ssize_t>(length)) {
        damaged = true;
        break;
      }
      payload = large.data();
    }
    if (Checksum(payload, length) != GetWord(&chunk_[used + 4])) {
      damaged = true;
      break;
    }
    // The offset is taken before the payload is appended, so it points at the payload's first
    // byte.
    batch.entries.push_back({batch.data.size(), length, recordEnd});
    batch.data.append(payload, length);
    used += kRecordHeader + length;
    if (!large.empty()) break;
  }
  // Intact records read before the damage are handed out first; the next Read then starts at the
  // damaged one with an empty batch and gets here.
  if (damaged && batch.entries.empty()) {
    std::fprintf(stderr,
                 "norvlog-server: relay spool %s damaged at %" PRIu64
                 "; its records from there on are skipped\n",
                 PathOf(segment.start).c_str(), at);
    // Only the read position skips ahead; head_ passes these bytes when a later record is
    // released.
    readAt_ = segment.end;
    return;
  }
  readAt_ = batch.entries.empty() ? at : batch.entries.back().end;
}

void CSpool::Rewind() {
  std::lock_guard<std::mutex> lock(mutex_);
  readAt_ = head_;
}

void CSpool::Release(uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An older `end` changes nothing, and the bound by written_ keeps the subtraction in Bytes from
  // wrapping.
  if (end > head_) head_ = std::min(end, written_);
}

void CSpool::SaveHead() {
  uint64_t head = 0;
  std::vector<uint64_t> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    head = head_;
    // The writer's file stays, even when all of it is released.
    while (segments_.size() > 1 && segments_.front().end <= head) {
      released.push_back(segments_.front().start);
      segments_.pop_front();
    }
  }
  // An unchanged head is not written again, yet files may still have to go: a last file released
  // in full stays until Append starts another, and is then deleted under the same head.
  if (head != savedHead_ || !headSaved_) {
    const std::string path = dir_ + "/head";
    const std::string temporary = path + ".new";
    const std::string text = std::to_string(head) + "\n";
    int fd = ::open(temporary.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size());
    if (fd >= 0) ::close(fd);
    // Files are deleted only behind a head on disk: a crash in between
    // leaves records to send again, never a head past missing ones.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) return;
    savedHead_ = head;
    headSaved_ = true;
  }
  for (uint64_t start : released) {
    // The reader's own descriptor would keep the deleted file's space in use, and the reset start
    // makes ReadSegment open a file anew.
    if (readFdStart_ == start) {
      ::close(readFd_);
      readFd_ = -1;
      readFdStart_ = UINT64_MAX;
    }
    ::unlink(PathOf(start).c_str());
  }
}

void CSpool::WakeReader() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays set until the next Read, so a wake is not lost when the reader is not waiting at that
  // moment.
  wake_ = true;
  appended_.notify_one();
}

uint64_t CSpool::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the 8 header bytes of each record too. Append does not check the limit itself: the
  // caller asks Full first, and one Append can go past it.
  return written_ - head_;
}

}  // namespace norvserver
