// One log message: who wrote it, when, how severe, about what, and its text.
#pragma once

#include <cstddef>
#include <string>

#include "norvlogger/export.h"
#include "norvlogger/log_object.h"

struct _STSystemTime;

// Not thread safe: filled by one thread, then handed to the writer thread.
class NORVLOGGER_API CLogObjectMessage : public CLogObject {
 public:
  // Defaults, with LogTime stamped now and the kind LOGMSG.
  CLogObjectMessage();
  // Every field copied (texts as new copies); the copy is of kind LOGMSG.
  CLogObjectMessage(const CLogObjectMessage& other);
  // Every field assigned, the kind included.
  CLogObjectMessage& operator=(const CLogObjectMessage& other);
  ~CLogObjectMessage() override;

  // Records made with new come from a pool of blocks that deletes return
  // to: a record is built on one thread and freed on another, and the pool
  // keeps them from meeting on the allocator's lock for every record.
  // Thread safe.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  // Stores a new stamp "YYYY-MM-DD hh:mm:ss,mmm" of the current local time
  // in `*holder` (released first when set).
  void SetLogTime(char** holder);
  // Stamps LogTime anew with the current time, reusing its text when the
  // new stamp has the same length.
  void RestampLogTime();
  // The bytes the record takes: itself and the texts it keeps outside.
  size_t Footprint() const;
  // The record as one log line: a CR or LF in its texts is written as the
  // two characters \r or \n.
  std::string GenerateLogData() const;
  // Appends the log line to `out`; false, with `out` as it was, when the
  // level or catalog has no text (the line is then a single blank).
  bool AppendLogData(std::string& out) const;

  long long ThreadID() const { return threadId_; }
  void ThreadID(long long id) { threadId_ = id; }
  char* LogClassName() const { return logClassName_; }
  void LogClassName(const char* text);
  ELogLevel LogLevel() const { return logLevel_; }
  void LogLevel(ELogLevel level) { logLevel_ = level; }
  ELogCatalogs LogCatalog() const { return logCatalog_; }
  void LogCatalog(ELogCatalogs catalog) { logCatalog_ = catalog; }
  int ErrorCode() const { return errorCode_; }
  void ErrorCode(int code) { errorCode_ = code; }
  char* LogMesssage() const { return logMesssage_; }
  void LogMesssage(const char* text);
  char* LogTime() const { return logTime_; }
  void LogTime(const char* text);
  char* FromAddr() const { return fromAddr_; }
  void FromAddr(const char* text);
  int FromPort() const { return fromPort_; }
  void FromPort(int port) { fromPort_ = port; }
  ELogOutputType LogOutputType() const { return logOutputType_; }
  void LogOutputType(ELogOutputType type) { logOutputType_ = type; }

  // Takes ownership of a new[] text without copying (the write path builds
  // its texts once). The earlier text is released.
  void AdoptLogMesssage(char* text);
  void AdoptLogClassName(char* text);

 protected:
  void Init();
  bool DeSerialize(_xmlNode* const node) override;
  bool Serialize(_xmlNode** node) override;

 private:
  friend class CNorvLogger;
  friend class CLogQueue;
  friend class CLogObjectMessageTestPeer;
  struct Unstamped {};
  // A record like the default one but with LogTime null: the class-level
  // writes stamp their records under their lock (RestampLogTime).
  explicit CLogObjectMessage(Unstamped);

  // Texts that fit are kept in the record itself (one allocation for the
  // record in place of one per text); a longer or adopted text is a new[]
  // block of its own. Space taken in texts_ is not reused.
  static const size_t kInlineTexts = 192;

  // RestampLogTime that gives the moment it read, in nanoseconds since the
  // epoch (the pending list orders records by it).
  long long RestampLogTimeNs();
  // Writes the stamp of the current time into `buffer` (at least 64 bytes);
  // its length.
  static size_t FormatLogTime(char* buffer, size_t size);
  // The same for a given time, so that a test can hold the clock.
  static size_t FormatLogTime(const _STSystemTime& now, char* buffer,
                              size_t size);
  bool IsInlineText(const char* text) const;
  // Frees `field` unless it lives in texts_, and nulls it.
  void ReleaseText(char*& field);
  void ReleaseTexts();
  // A copy of `text` (null: none) replaces `field`; `text` may be the field
  // or part of it.
  void StoreText(char*& field, const char* text);
  void StoreText(char*& field, const char* text, size_t length);
  // The `length` bytes written at `at`, the free start of texts_, become
  // `field` (terminated here); the old text of `field` is released.
  void KeepInlineText(char*& field, char* at, size_t length);
  // `text` (a new[] block) replaces `field` as it is.
  void AdoptText(char*& field, char* text);

  long long threadId_;
  char* logClassName_;
  ELogLevel logLevel_;
  ELogCatalogs logCatalog_;
  int errorCode_;
  char* logMesssage_;
  char* logTime_;
  char* fromAddr_;
  int fromPort_;
  ELogOutputType logOutputType_;
  unsigned short textsUsed_;
  char texts_[kInlineTexts];
};
