// TransformError: the failure of a transform called with arguments it cannot work with, as a
// kind and its message. The regular-expression wrapper keeps its own engine errors
// (RegexCompileError, RegexMatchError: offsets and codes that the messages need). A value type.
#pragma once

#include <string>

namespace qx::transform {

struct TransformError {
  enum class Kind {
    kInvalidArgument,  // an option outside its allowed values
  };
  Kind kind = Kind::kInvalidArgument;
  std::string message;
  friend bool operator==(const TransformError&, const TransformError&) = default;
};

}  // namespace qx::transform
