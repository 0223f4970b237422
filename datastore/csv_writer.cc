/*
 * Turns events into CSV records. The column choice comes first and settles whether event data is
 * spread over one column per key or put as JSON into a single one; header names and row cells both
 * follow that order, so they line up only when built from the same choice. Cells hold plain text
 * until the record is written, when they are guarded, quoted, joined and passed to the buffered
 * writer. The caller supplies the cell vector and scratch string and can reuse them from row to
 * row.
 */
#include "datastore/internal/csv_writer.h"

#include <array>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "models/json/writer.h"
#include "models/time_text.h"

namespace qx::datastore {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters that make a cell quoted.
constexpr std::array<bool, 256> make_quoted_table() {
  std::array<bool, 256> t{};
  for (unsigned char c : {',', '"', '\r', '\n'}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kQuoted = make_quoted_table();

void append_decimal(unsigned __int128 value, std::string& out) {
  // The largest 128-bit value has 39 digits. They are produced from the last to the first, and the
  // do-while makes zero come out as "0".
  char digits[40];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, end);
}

// Compact JSON with ascending keys.
void append_json(const models::Json& value, std::string& out) {
  models::json::write_value(out, value);
}

// The first three cells (id, timestamp, duration) into cells[0..2].
void csv_leading_cells(std::optional<int64_t> id, models::Instant timestamp, models::Span duration,
                       std::vector<std::string>& cells) {
  // An event without an id gets an empty cell, not a zero.
  cells[0].clear();
  if (id) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *id);
    cells[0].assign(digits, end);
  }
  cells[1].clear();
  models::write_time_offset(timestamp, cells[1]);
  cells[2].clear();
  write_csv_duration(duration, cells[2]);
}

}  // namespace

CsvColumns choose_csv_columns(std::vector<std::string> data_keys) {
  // Beyond the limit the keys are discarded and the whole data object goes into one column.
  if (data_keys.size() > kMaxCsvDataColumns) return CsvColumns{{"data"}, true};
  return CsvColumns{std::move(data_keys), false};
}

std::vector<std::string> csv_header_names(const std::vector<std::string>& data_columns) {
  std::vector<std::string> names{"id", "timestamp", "duration"};
  std::unordered_set<std::string> taken(names.begin(), names.end());
  for (const std::string& column : data_columns) {
    std::string name = column;
    while (taken.count(name) != 0) name.insert(0, "data.");
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

void write_csv_duration(models::Span span, std::string& out) {
  // Seconds times 1e9 can exceed 64 bits, so the sum is made in 128.
  __int128 total =
      static_cast<__int128>(span.secs()) * models::Span::kNanosPerSecond + span.subsec_nanos();
  // The sign is written separately because the whole part may be zero: minus half a second has
  // magnitude 500'000'000, giving 0 whole seconds and the text -0.500000000.
  if (total < 0) out.push_back('-');
  unsigned __int128 magnitude =
      total < 0 ? static_cast<unsigned __int128>(-total) : static_cast<unsigned __int128>(total);
  append_decimal(magnitude / models::Span::kNanosPerSecond, out);
  out.push_back('.');
  char frac[9];
  auto nanos = static_cast<uint32_t>(magnitude % models::Span::kNanosPerSecond);
  // Filling from the right keeps leading zeros: 5 nanoseconds become 000000005.
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  out.append(frac, sizeof frac);
}

std::string csv_data_cell(const models::Event& event, std::string_view key) {
  std::string cell;
  auto it = event.data.find(key);
  if (it == event.data.end()) return cell;
  // Strings go out as they are, without JSON quotes. A missing key and an empty string thus both
  // give an empty cell.
  if (it->is_string()) return it->get_ref<const std::string&>();
  append_json(*it, cell);
  return cell;
}

void csv_row_cells(const models::Event& event, const CsvColumns& columns,
                   std::vector<std::string>& cells) {
  cells.resize(3 + columns.columns.size());
  // Keys absent from this event are skipped below, so without clearing they would show the
  // previous row's values.
  for (std::string& cell : cells) cell.clear();
  csv_leading_cells(event.id, event.timestamp, event.duration, cells);
  if (columns.single_data_column) {
    append_json(event.data, cells[3]);
    return;
  }
  for (size_t i = 0; i < columns.columns.size(); ++i) {
    auto it = event.data.find(columns.columns[i]);
    if (it == event.data.end()) continue;
    if (it->is_string()) {
      cells[3 + i] = it->get_ref<const std::string&>();
    } else {
      append_json(*it, cells[3 + i]);
    }
  }
}

void append_csv_cell(std::string_view text, std::string& out) {
  // A cell whose first non-blank character could start a spreadsheet formula gets an apostrophe in
  // front. This applies to all cells, so a negative duration is written as '-0.500000000.
  size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  bool guard = first < text.size() && (text[first] == '=' || text[first] == '+' ||
                                       text[first] == '-' || text[first] == '@');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end && !kQuoted[static_cast<unsigned char>(*p)]) ++p;
  if (p == end) {
    if (guard) out.push_back('\'');
    out.append(text);
    return;
  }
  out.push_back('"');
  if (guard) out.push_back('\'');
  // Runs up to and including each double quote, which is then written a second time; none
  // lies before the first character that asks for quoting.
  const char* run = text.data();
  for (const char* q = p; q != end; ++q) {
    if (*q != '"') continue;
    out.append(run, static_cast<size_t>(q + 1 - run));
    // The next run starts at the quote just written, which doubles it: a"b goes out as a" and then
    // "b.
    run = q;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

std::string escape_csv_cell(std::string_view text) {
  std::string out;
  append_csv_cell(text, out);
  return out;
}

void write_csv_record(BufferedFileWriter& writer, const std::vector<std::string>& cells,
                      std::string& scratch) {
  scratch.clear();
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i != 0) scratch.push_back(',');
    append_csv_cell(cells[i], scratch);
  }
  scratch.append("\r\n");
  writer.write(scratch);
}

}  // namespace qx::datastore
