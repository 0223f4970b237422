// Event rows (id, starttime, endtime, data) written straight in the event's JSON form: the bytes
// that models::json::write_event gives for the event event_from_row reads from the row. A data
// text already in the written form (is_written_object) is copied as it is; any other row (data
// from a legacy import or another program, wrong column types) is read into an event and
// written by the general path, so the bytes are the same either way. Run on the store worker's
// thread; an EventRowJson is not thread-safe (its time text keeps the day it last wrote).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/canonical_json.h"
#include "datastore/internal/events.h"
#include "datastore/internal/export_text.h"
#include "datastore/internal/store_instance.h"
#include "datastore/sqlite/connection.h"
#include "models/instant.h"
#include "models/json/event_writer.h"
#include "models/json/writer.h"

namespace qx::datastore {

// Columns id, starttime, endtime as integers and data as text: the form that both paths read.
bool stored_row(const sqlite::Statement& row);

class EventRowJson {
 public:
  // Appends the row's event (after a comma when `comma`), cut to [clip->first, clip->second]
  // when given; event_from_row's conversion error when the row cannot be read as an event
  // (then nothing is written, not even the comma).
  template <class Out>
  Result<void, std::string> write(const sqlite::Statement& row,
                                  std::optional<std::pair<int64_t, int64_t>> clip, bool comma,
                                  Out& out) {
    if (stored_row(row)) {
      std::string_view data = row.column_text(3);
      if (is_written_object(data)) {
        char head[kHeadSize];
        size_t n = head_chars(row, clip, comma, head);
        models::json::append(out, std::string_view(head, n));
        models::json::append(out, data);
        models::json::append(out, '}');
        return {};
      }
    }
    auto event = event_from_row(row, clip);
    if (!event) return Err(std::move(event.error()));
    if (comma) models::json::append(out, ',');
    models::json::write_event(out, *event);
    return {};
  }

 private:
  // , {"id": 20 digits ,"timestamp":" time ","duration": number ,"data":
  static constexpr size_t kHeadSize =
      1 + 6 + 20 + 14 + kExportTextSize + 13 + models::json::kNumberBufferSize + 8;
  // The members before the data, up to and including "data":.
  size_t head_chars(const sqlite::Statement& row, std::optional<std::pair<int64_t, int64_t>> clip,
                    bool comma, char* out);

  ExportTimeText time_;
};

// get_events' events as the JSON array that models::serialize_event_list writes for them, with
// the same errors and the same handling of unreadable rows by `mode`.
StoreResult<std::string> get_events_json(StoreInstance& instance, sqlite::Connection& connection,
                                         std::string_view bucket_id,
                                         std::optional<models::Instant> start,
                                         std::optional<models::Instant> end,
                                         std::optional<uint64_t> limit, EventReadMode mode);

// get_event's event as models::Event::serialize writes it, with the same errors.
StoreResult<std::string> get_event_json(const StoreInstance& instance,
                                        sqlite::Connection& connection, std::string_view bucket_id,
                                        int64_t event_id);

}  // namespace qx::datastore
