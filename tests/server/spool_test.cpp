// The relay's spool on disk: order, bound, rewind, and what a new start
// (after a stop or a crash) finds.
#include "norvlog-server/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using norvserver::CSpool;
using norvserver::SpoolBatch;

// Tests the spool directly, without a server, by appending numbered records and comparing what is
// read back with a range of numbers. Read moves the reading position on, Release gives up the
// records before a given end, and Rewind goes back to the first record not released. SaveHead
// keeps the released position on disk for the next start. Tests of a new start close the first
// spool at the end of a block before a second one opens the same directory.
class SpoolTest : public norvtest::TempDirTest {
 protected:
  // The text follows from the number alone, so expected records can be made again at any time. The
  // dots vary the length: 3 gives "message 3...", and 40 also ends in three dots, as 40 % 37 is 3.
  static std::string Record(int i) {
    return "message " + std::to_string(i) + std::string(i % 37, '.');
  }
  // Appends records `from` to `to` (exclusive), `perAppend` at a time.
  static void AppendRange(CSpool& spool, int from, int to, int perAppend = 10) {
    // With 25 records and 10 per call the appends hold 10, 10 and 5; the count passed on is the
    // number really encoded.
    while (from < to) {
      std::string records;
      int count = 0;
      for (; count < perAppend && from < to; ++count, ++from) {
        const std::string r = Record(from);
        CSpool::EncodeRecord(records, r.data(), r.size());
      }
      ASSERT_TRUE(spool.Append(records, static_cast<size_t>(count)));
    }
  }
  // Reads up to `max` records; their texts, and the end of the last.
  static std::vector<std::string> ReadAll(CSpool& spool, size_t max,
                                          uint64_t* end = nullptr) {
    std::vector<std::string> texts;
    SpoolBatch batch;
    while (texts.size() < max) {
      // Asks only for what is still missing, so the reading position never passes `max` records.
      // The tests that read on from there rely on it.
      spool.Read(batch, max - texts.size(), 0);
      if (batch.entries.empty()) break;
      for (const auto& e : batch.entries) {
        // Copies the text, because the next Read uses the same batch again.
        texts.emplace_back(&batch.data[e.offset], e.length);
        if (end != nullptr) *end = e.end;
      }
    }
    return texts;
  }
  static std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i < to; ++i) texts.push_back(Record(i));
    return texts;
  }
};

TEST_F(SpoolTest, ReadsInOrderAcrossFilesAndRereadsAfterRewind) {
  // A small bound makes small files: many of them for 5,000 records.
  CSpool spool("spool", 256 * 1024);
  std::string error;
  ASSERT_TRUE(spool.Open(error)) << error;
  AppendRange(spool, 0, 5000);
  uint64_t end = 0;
  EXPECT_EQ(ReadAll(spool, 100, &end), Range(0, 100));
  spool.Release(end);
  EXPECT_EQ(ReadAll(spool, 50), Range(100, 150));
  // Records 100 to 149 were read but not released, so reading starts again at 100 and not at 150
  // or 0.
  spool.Rewind();
  EXPECT_EQ(ReadAll(spool, 10000, &end), Range(100, 5000));
  EXPECT_TRUE(ReadAll(spool, 1).empty());
  spool.Release(end);
  EXPECT_EQ(spool.Bytes(), 0u);
  spool.SaveHead();
  // Released files are deleted; the one still written to stays.
  size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator("spool")) {
    files += f.path().extension() == ".seg";
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SpoolTest, FullAtItsBoundUntilReleased) {
  CSpool spool("spool", 4096);
  std::string error;
  ASSERT_TRUE(spool.Open(error)) << error;
  int appended = 0;
  while (!spool.Full()) {
    AppendRange(spool, appended, appended + 1);
    ++appended;
  }
  EXPECT_GE(spool.Bytes(), 4096u);
  // The loop stops at the first record that reaches the bound, so the excess is less than one
  // encoded record; 100 bytes leave room for the longest text.
  EXPECT_LT(spool.Bytes(), 4096u + 100);
  uint64_t end = 0;
  EXPECT_EQ(ReadAll(spool, 20, &end), Range(0, 20));
  EXPECT_TRUE(spool.Full()) << "read is not released";
  // The texts of records 0 to 19 alone take 380 bytes, more than the excess of under 100, so the
  // spool falls below its bound.
  spool.Release(end);
  EXPECT_FALSE(spool.Full());
}

TEST_F(SpoolTest, NewStartResumesAtTheSavedHead) {
  std::string error;
  {
    CSpool spool("spool", 1024 * 1024);
    ASSERT_TRUE(spool.Open(error)) << error;
    AppendRange(spool, 0, 300);
    uint64_t end = 0;
    ReadAll(spool, 120, &end);
    spool.Release(end);
    spool.SaveHead();
    // Read past the head but not released: comes again.
    ReadAll(spool, 50);
  }
  CSpool again("spool", 1024 * 1024);
  ASSERT_TRUE(again.Open(error)) << error;
  // Appended after the new start, these must follow the 180 records left from before, without a
  // gap or a repeat.
  AppendRange(again, 300, 310);
  EXPECT_EQ(ReadAll(again, 1000), Range(120, 310));
}

TEST_F(SpoolTest, RecordCutShortByACrashIsDropped) {
  std::string error;
  {
    CSpool spool("spool", 1024 * 1024);
    ASSERT_TRUE(spool.Open(error)) << error;
    AppendRange(spool, 0, 40);
  }
  // The last record loses its end, as if the server died writing it.
  std::string file;
  for (const auto& f : std::filesystem::directory_iterator("spool")) {
    if (f.path().extension() == ".seg") file = f.path().string();
  }
  ASSERT_FALSE(file.empty());
  const auto size = std::filesystem::file_size(file);
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size - 3)), 0);

  CSpool again("spool", 1024 * 1024);
  ASSERT_TRUE(again.Open(error)) << error;
  // The new records must follow record 38 directly: record 39 was cut and leaves nothing behind
  // that would stop the reading.
  AppendRange(again, 100, 102);
  std::vector<std::string> expected = Range(0, 39);
  expected.push_back(Record(100));
  expected.push_back(Record(101));
  EXPECT_EQ(ReadAll(again, 1000), expected);
}

TEST_F(SpoolTest, DamagedRecordEndsTheLastFile) {
  std::string error;
  {
    CSpool spool("spool", 1024 * 1024);
    ASSERT_TRUE(spool.Open(error)) << error;
    AppendRange(spool, 0, 10);
  }
  std::string file;
  for (const auto& f : std::filesystem::directory_iterator("spool")) {
    if (f.path().extension() == ".seg") file = f.path().string();
  }
  std::string bytes = norvtest::ReadFile(file);
  const size_t third = bytes.find(Record(3));
  ASSERT_NE(third, std::string::npos);
  // Changes one byte and no length, so only a check of the content can notice it. Records 4 to 9
  // are intact but lie behind the damage and go too.
  bytes[third] = 'X';
  norvtest::WriteFile(file, bytes);
  CSpool again("spool", 1024 * 1024);
  // Reopening keeps the records before the damage only.
  ASSERT_TRUE(again.Open(error)) << error;
  EXPECT_EQ(ReadAll(again, 1000), Range(0, 3));
}

TEST_F(SpoolTest, OpenFailsWhereNoDirectoryCanBe) {
  // A regular file stands where the parent directory would have to be, which makes creating the
  // spool fail whatever rights the test runs with.
  norvtest::WriteFile("file", "x");
  CSpool spool("file/spool", 1024);
  std::string error;
  EXPECT_FALSE(spool.Open(error));
  EXPECT_NE(error.find("file/spool"), std::string::npos) << error;
}

}  // namespace
