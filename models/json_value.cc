/*
 * Walks two JSON trees in step and stops at the first difference. json_equal settles integers
 * first, through integers_equal, then requires equal types and compares by type, calling itself
 * for array elements and object members. The recursion goes as deep as the values are nested.
 */
#include "models/json_value.h"

namespace qx::models {
namespace {

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  bool a_unsigned = a.is_number_unsigned();
  bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<int64_t>() == b.get<int64_t>();
  // One unsigned, one signed: equal only when the signed one is non-negative.
  const Json& u = a_unsigned ? a : b;
  const Json& s = a_unsigned ? b : a;
  // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615 and would
  // match that unsigned number.
  int64_t sv = s.get<int64_t>();
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // Must precede the type test, since the library gives signed and unsigned integers different
  // types and 5 may be held as either.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float:
      // Plain double comparison: NaN differs even from itself, while 0.0 equals -0.0.
      return a.get<double>() == b.get<double>();
    case Json::value_t::string:
      return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both maps iterate in key order, so equal objects line up pair by pair; the size test lets
      // j go without an end check.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      }
      return true;
    }
    case Json::value_t::binary:
      return a == b;
    default:
      return false;
  }
}

}  // namespace qx::models
