// Result<T, E>: a value or an error value. Every fallible operation of the system returns one;
// the class is [[nodiscard]] so that a dropped result warns (an error in CI).
#pragma once

#include <tl/expected.hpp>
#include <utility>

namespace qx {

template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using Base = tl::expected<T, E>;
  using Base::Base;
  Result(Base base) : Base(std::move(base)) {}  // NOLINT: implicit on purpose
};

// The error side of a Result: `return qx::Err(MyError::kBad);`
template <class E>
auto Err(E&& error) {
  return tl::make_unexpected(std::forward<E>(error));
}

}  // namespace qx
