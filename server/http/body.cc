/*
 * Stores a request body in a string while it is small and in an anonymous file once it outgrows
 * the threshold, and reads either form back. A spool takes expect first, if the length is known,
 * then append for each piece, then finish, which hands the string or the descriptor to a Body. A
 * negative descriptor in the spool, or a null file_ in the Body, means that text_ holds the
 * content.
 */
#include "server/http/body.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "platform/anon_file.h"
#include "platform/fd_io.h"

namespace qx::server::http {

namespace {
constexpr size_t kPiece = 64 * 1024;

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  if (int err = platform::write_all(fd, bytes)) {
    return Err("could not write the request body to its temporary file: " +
               std::string(strerror(err)));
  }
  return {};
}
}  // namespace

Body::Body(platform::UniqueFd file, uint64_t size)
    : file_(std::make_shared<platform::UniqueFd>(std::move(file))), file_size_(size) {}

Result<BodyBytes, std::string> Body::bytes() const {
  BodyBytes out;
  if (!file_) {
    out.view_ = text_;
    return out;
  }
  auto mapped = platform::MappedFile::map(file_->get(), file_size_);
  if (!mapped) return Err("could not read the request body: " + mapped.error());
  // The view is taken only after the mapping has reached its final owner.
  out.mapping_ = std::move(*mapped);
  out.view_ = out.mapping_.view();
  return out;
}

Result<void, std::string> Body::read_pieces(
    const std::function<Result<void, std::string>(std::string_view)>& piece) const {
  if (!file_) return piece(text_);
  std::vector<char> buffer(kPiece);
  for (uint64_t offset = 0; offset < file_size_;) {
    // pread takes its own offset and leaves the descriptor's position alone, so copies of the Body
    // that share the file can each read from the start.
    ssize_t n = ::pread(file_->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Err("could not read the request body: " +
                 std::string(n < 0 ? strerror(errno) : "the file is shorter than the body"));
    }
    offset += static_cast<uint64_t>(n);
    if (auto r = piece(std::string_view(buffer.data(), static_cast<size_t>(n))); !r) return r;
  }
  return {};
}

Result<void, std::string> BodySpool::to_file() {
  auto file = platform::create_anonymous_temp_file();
  if (!file) {
    return Err("could not create a temporary file for the request body: " + file.error());
  }
  file_ = std::move(*file);
  file_size_ = text_.size();
  auto written = write_all(file_.get(), text_);
  // Swapping with an empty string gives the memory back, where clear() could keep the capacity.
  std::string().swap(text_);
  return written;
}

void BodySpool::expect(uint64_t length) {
  expected_ = length;
  if (length <= threshold_) text_.reserve(length);
}

Result<void, std::string> BodySpool::append(std::string_view bytes) {
  if (file_.get() < 0) {
    // With a threshold of 10, 6 + 4 bytes stay in memory and an eleventh moves them to the file;
    // an announced length of 11 does so at the first append.
    if (text_.size() + bytes.size() <= threshold_ && expected_ <= threshold_) {
      text_.append(bytes);
      return {};
    }
    if (auto moved = to_file(); !moved) return moved;
  }
  file_size_ += bytes.size();
  return write_all(file_.get(), bytes);
}

Body BodySpool::finish() && {
  if (file_.get() < 0) return Body(std::move(text_));
  return Body(std::move(file_), file_size_);
}

}  // namespace qx::server::http
