// Request bodies: in memory, or beyond a threshold in an anonymous temporary file (in the
// system's temporary folder, without a name: the system removes it when its last descriptor
// closes, also when the process dies), so that a large upload is never held in memory while it
// is read and parsed. BodySpool collects a body as it arrives and moves it to such a file once
// it grows past the threshold; Body is what the handlers get.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mapped_file.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace qx::server::http {

// Bodies larger than this go to a temporary file.
inline constexpr uint64_t kDefaultSpoolThreshold = 4 * 1024 * 1024;

// The whole content of a body as one run of bytes: the memory itself, or a read-only mapping of
// the file (see platform/mapped_file.h). Valid while the body lives.
class BodyBytes {
 public:
  std::string_view view() const { return view_; }

 private:
  friend class Body;
  std::string_view view_;
  platform::MappedFile mapping_;
};

class Body {
 public:
  Body() = default;
  Body(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  Body(const char* text) : text_(text) {}             // NOLINT: implicit on purpose
  Body(platform::UniqueFd file, uint64_t size);

  uint64_t size() const { return file_ ? file_size_ : text_.size(); }
  bool empty() const { return size() == 0; }
  bool in_file() const { return file_ != nullptr; }

  // The content as one run of bytes. Error (a file that cannot be mapped): the system's reason.
  Result<BodyBytes, std::string> bytes() const;
  // Hands the content to `piece` in order: at once from memory, in pieces of 64 KiB from a file.
  // Stops at the first error of `piece`, or of reading the file ("could not read the request
  // body: {reason}").
  Result<void, std::string> read_pieces(
      const std::function<Result<void, std::string>(std::string_view)>& piece) const;

 private:
  std::string text_;
  std::shared_ptr<platform::UniqueFd> file_;  // shared: a rerouted or copied request reads it too
  uint64_t file_size_ = 0;
};

class BodySpool {
 public:
  explicit BodySpool(uint64_t threshold = kDefaultSpoolThreshold) : threshold_(threshold) {}

  // The announced length (Content-Length): beyond the threshold the body goes to a file from
  // its first byte.
  void expect(uint64_t length);
  // Errors: "could not create a temporary file for the request body: {reason}", "could not
  // write the request body to its temporary file: {reason}".
  Result<void, std::string> append(std::string_view bytes);
  uint64_t size() const { return file_.get() >= 0 ? file_size_ : text_.size(); }
  // The collected body; the spool is spent.
  Body finish() &&;

 private:
  Result<void, std::string> to_file();

  uint64_t threshold_;
  uint64_t expected_ = 0;
  std::string text_;
  platform::UniqueFd file_{-1};
  uint64_t file_size_ = 0;
};

}  // namespace qx::server::http
