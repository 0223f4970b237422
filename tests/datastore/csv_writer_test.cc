/*
 * Tests the CSV export from its smallest part upward: escaping a cell, joining cells into a
 * record, buffering the bytes on their way to a descriptor, choosing and naming columns, and
 * printing durations. Tests that read a file back first flush the writer and close the descriptor,
 * because bytes may wait in the buffer until then. The descriptor belongs to the test, which
 * closes it itself.
 */
#include "datastore/internal/csv_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace qx::datastore {
namespace {

// A cell whose first character after any blanks is =, +, - or @ gets an apostrophe at its very
// front, so a spreadsheet takes it as text. Quoting comes second and encloses the apostrophe: =a,b
// becomes '=a,b and then "'=a,b". Commas, quotes, CR and LF call for quotes; semicolons and tabs
// do not.
TEST(CsvCellTest, FormulaGuardAndQuotingTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", "   "},
      {" \t\r\n", "\" \t\r\n\""},  // only blanks: no guard, but CR/LF still quote
      {"plain", "plain"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-1.500000000", "'-1.500000000"},
      {"@cmd", "'@cmd"},
      {"  -x", "'  -x"},
      {"\t=x", "'\t=x"},
      {"a=b", "a=b"},
      {"'quoted'", "'quoted'"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=a,b", "\"'=a,b\""},
      {" -\"x\"", "\"' -\"\"x\"\"\""},
      {"\"", "\"\"\"\""},
      {"\"\"x,", "\"\"\"\"\"x,\""},
      {"semi;colon", "semi;colon"},
      {"tab\tinside", "tab\tinside"},
      {"ünïcødé", "ünïcødé"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_csv_cell(c.in), c.out) << "input: " << c.in;
  }
}

TEST(CsvCellTest, RecordJoinsEscapedCellsWithCrLf) {
  qx::testing::TempDir dir;
  std::filesystem::path path = dir / "out.csv";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  {
    BufferedFileWriter writer(fd);
    std::string scratch;
    write_csv_record(writer, {"id", "timestamp"}, scratch);
    // The guard applies to numbers as well, so -2 comes out as '-2, and an empty last cell still
    // leaves its comma.
    write_csv_record(writer, {"1", "a,b", "-2", ""}, scratch);
    ASSERT_TRUE(writer.flush().has_value());
  }
  ::close(fd);
  auto content = platform::read_file(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "id,timestamp\r\n1,\"a,b\",'-2,\r\n");
}

TEST(BufferedFileWriterTest, KeepsOrderAcrossBufferBoundaries) {
  qx::testing::TempDir dir;
  std::filesystem::path path = dir / "out.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    BufferedFileWriter writer(fd);
    // Pieces of every size around the 8 KiB buffer, including one larger than it.
    for (size_t size : {1u, 100u, 8191u, 1u, 8192u, 20000u, 3u, 8190u, 2u}) {
      // The letter depends on the position reached, so pieces written out of order or twice would
      // show in the comparison.
      std::string piece(size, static_cast<char>('a' + expected.size() % 26));
      writer.write(piece);
      expected += piece;
      writer.put('|');
      expected += '|';
    }
    // Counted before the flush, so bytes still in the buffer are included.
    EXPECT_EQ(writer.bytes_written(), expected.size());
    ASSERT_TRUE(writer.flush().has_value());
  }
  ::close(fd);
  auto content = platform::read_file(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, expected);
}

TEST(BufferedFileWriterTest, KeepsTheFirstFailure) {
  qx::testing::TempDir dir;
  std::filesystem::path path = dir / "ro.bin";
  ASSERT_TRUE(platform::write_file_atomic(path, "").has_value());
  // Opened for reading only, so the first real write to the descriptor must fail.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  BufferedFileWriter writer(fd);
  writer.write("small");  // buffered: no failure yet
  EXPECT_FALSE(writer.failed());
  // Larger than the buffer, which forces a write and brings the failure to light.
  writer.write(std::string(10000, 'x'));
  EXPECT_TRUE(writer.failed());
  auto flushed = writer.flush();
  ASSERT_FALSE(flushed.has_value());
  // The flush repeats the stored error, so a caller may write many pieces and check just once at
  // the end.
  EXPECT_EQ(flushed.error(), writer.error());
  EXPECT_FALSE(writer.error().empty());
  ::close(fd);
}

TEST(CsvColumnsTest, HeaderNamesAvoidTakenNames) {
  EXPECT_EQ(csv_header_names({}), (std::vector<std::string>{"id", "timestamp", "duration"}));
  // The three fixed names are taken first. The key timestamp becomes data.timestamp and id becomes
  // data.id; the key data.id then finds that name taken and gets the prefix once more.
  EXPECT_EQ(csv_header_names({"app", "timestamp", "id", "data.id", "title"}),
            (std::vector<std::string>{"id", "timestamp", "duration", "app", "data.timestamp",
                                      "data.id", "data.data.id", "title"}));
  EXPECT_EQ(csv_header_names({"data"}),
            (std::vector<std::string>{"id", "timestamp", "duration", "data"}));
}

// The limit is inclusive: 32 keys keep a column each, in the order given, and the 33rd folds them
// all into one.
TEST(CsvColumnsTest, MoreThanThirtyTwoKeysGiveTheSingleDataColumn) {
  std::vector<std::string> keys;
  for (int i = 0; i < 32; ++i) keys.push_back(std::string("k").append(std::to_string(i)));
  CsvColumns thirty_two = choose_csv_columns(keys);
  EXPECT_FALSE(thirty_two.single_data_column);
  EXPECT_EQ(thirty_two.columns, keys);
  // The three fixed columns plus 32 keys.
  EXPECT_EQ(csv_header_names(thirty_two.columns).size(), 35u);

  keys.push_back("k32");
  CsvColumns single = choose_csv_columns(keys);
  EXPECT_TRUE(single.single_data_column);
  EXPECT_EQ(single.columns, std::vector<std::string>{"data"});
}

// The sign cannot come from the whole seconds, which are 0 for -1 nanosecond. INT64_MIN is listed
// because its positive counterpart does not fit in 64 signed bits, so simple negation would
// overflow.
TEST(CsvDurationTest, NineDecimalsWithSign) {
  struct Case {
    models::Span span;
    std::string text;
  };
  const std::vector<Case> cases = {
      {models::Span::zero(), "0.000000000"},
      {models::Span::from_millis(1500), "1.500000000"},
      {models::Span::from_millis(-1500), "-1.500000000"},
      {models::Span::from_nanos(-1), "-0.000000001"},
      {models::Span::from_nanos(INT64_MAX), "9223372036.854775807"},
      {models::Span::from_nanos(INT64_MIN), "-9223372036.854775808"},
      {models::Span::from_seconds(3600), "3600.000000000"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_csv_duration(c.span, out);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace qx::datastore
