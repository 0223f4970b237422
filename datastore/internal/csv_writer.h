// The CSV form of exported events: column choice, header names, the cells of one event, the
// formula guard and quoting of a cell, and records ending in CR LF. Pure functions except
// write_csv_record, which writes into the caller's buffered writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/internal/access.h"
#include "datastore/internal/buffered_file_writer.h"
#include "models/event.h"

namespace qx::datastore {

// Up to this many distinct data keys get a column each; one more switches to the single
// column "data" holding the whole data object.
inline constexpr size_t kMaxCsvDataColumns = 32;

struct CsvColumns {
  std::vector<std::string> columns;  // data keys in first-met order, or just "data"
  bool single_data_column = false;
};

// The data columns for the keys met (in first-met order, without repeats).
CsvColumns choose_csv_columns(std::vector<std::string> data_keys);

// "id", "timestamp", "duration", then one name per data column; a name already taken gets
// "data." put in front until it is free.
std::vector<std::string> csv_header_names(const std::vector<std::string>& data_columns);

// The cells of one event: id (empty when none), timestamp (+00:00 form), duration (nine
// decimals), then the data cells. `cells` is reused across rows to spare allocations.
void csv_row_cells(const models::Event& event, const CsvColumns& columns,
                   std::vector<std::string>& cells);

// One data cell: a string value as its text, another value as compact JSON, a missing key as
// the empty cell.
std::string csv_data_cell(const models::Event& event, std::string_view key);

// Seconds with exactly nine decimals: "-1.500000000", "0.000000000".
void write_csv_duration(models::Span span, std::string& out);

// The cell as written: an apostrophe in front when the first non-blank character is one of
// = + - @ (so that spreadsheets do not run it as a formula), then quoted with doubled quotes
// when it holds a comma, a double quote, CR or LF.
std::string escape_csv_cell(std::string_view text);
void append_csv_cell(std::string_view text, std::string& out);

// The escaped cells joined by "," and followed by CR LF. `scratch` is a reusable buffer.
void write_csv_record(BufferedFileWriter& writer, const std::vector<std::string>& cells,
                      std::string& scratch);

}  // namespace qx::datastore
