// One-line registration of a typed procedure for the dispatcher:
//
//   api::define_db("db:get-keys", [](db::dbstruct& h, const zelvar::area& a) {
//     return db::get_keys(h, a);
//   });
//   api::define_db("db:get-run-status", &db::get_run_status);
//
// The adapter unpacks the request's parameters into the procedure's own
// argument types, checking their number and types (a mismatch is a
// zv::procs::Error, which the dispatcher turns into a failure reply), and
// converts the result back to a wire value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "platform/procedures.hpp"
#include "platform/value.hpp"

namespace api {

namespace adapt {

// Turns an ordinary C++ function into a zv::procs::Procedure by reading its signature at compile
// time. A define call puts the function in a std::function, from which the matching wrap template
// deduces the parameter types. The resulting wrapper takes any handle set and area off the front
// of the arguments, checks the count, converts the remaining values with from_param and passes the
// result through to_wire. A signature with an unsupported type fails to compile instead of failing
// at a call.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
concept has_to_value = requires(const T& t) {
  { t.to_value() } -> std::convertible_to<zv::Value>;
};
// Depends on the template parameter, so the static_assert in a final else fires only for a type
// that really reaches that branch.
template <class>
inline constexpr bool always_false = false;

[[noreturn]] void bad_param(std::size_t pos, const char* expected, const zv::Value& got);
void check_count(std::size_t got, std::size_t expected);

// Parameter `pos` (1-based, for the message) as T.
template <class T>
std::remove_cvref_t<T> from_param(const zv::Value& v, std::size_t pos) {
  using U = std::remove_cvref_t<T>;
  // The order of the tests matters: bool is itself an integral type, so it has to be caught before
  // the integral branch, which would demand an integer. A zv::Value parameter passes through
  // unchecked and is left to the procedure to interpret.
  if constexpr (std::is_same_v<U, zv::Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool>) {
    return v.is_true();
  } else if constexpr (std::is_integral_v<U>) {
    if (!v.is_integer()) bad_param(pos, "an integer", v);
    return static_cast<U>(v.as_integer());
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!v.is_number()) bad_param(pos, "a number", v);
    return static_cast<U>(v.as_real());
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!v.is_text() && !v.is_symbol()) bad_param(pos, "a text", v);
    return v.as_string();
  } else if constexpr (is_optional<U>::value) {
    // False stands for an absent value. Anything else must convert as the inner type, and an error
    // there keeps this parameter's position.
    if (v.is_false()) return U{};
    return U{from_param<typename U::value_type>(v, pos)};
  } else if constexpr (is_pair<U>::value) {
    if (!(v.is_proper_list() || v.is_vector()) || v.size() != 2) bad_param(pos, "a pair", v);
    return U{from_param<typename U::first_type>(v[0], pos),
             from_param<typename U::second_type>(v[1], pos)};
  } else if constexpr (is_vector<U>::value) {
    if (v.is_false()) return U{};
    if (!(v.is_proper_list() || v.is_vector())) bad_param(pos, "a list", v);
    U out;
    out.reserve(v.size());
    // Items are converted recursively under the position of the whole parameter: a bad third item
    // in parameter 2 is reported as parameter 2.
    for (const auto& item : v.items()) out.push_back(from_param<typename U::value_type>(item, pos));
    return out;
  } else {
    static_assert(always_false<U>, "no conversion from a wire value to this parameter type");
  }
}

template <class R>
zv::Value to_wire(const R& r) {
  using U = std::remove_cvref_t<R>;
  // Here too the order decides: bool comes before the integers, and a type with its own to_value
  // comes before the plain vector test, so its own form wins.
  if constexpr (std::is_same_v<U, zv::Value>) {
    return r;
  } else if constexpr (std::is_same_v<U, bool>) {
    return zv::Value(r);
  } else if constexpr (std::is_integral_v<U>) {
    return zv::Value(static_cast<std::int64_t>(r));
  } else if constexpr (std::is_floating_point_v<U>) {
    return zv::Value(static_cast<double>(r));
  } else if constexpr (std::is_convertible_v<U, std::string_view>) {
    return zv::Value(std::string(r));
  } else if constexpr (is_optional<U>::value) {
    return r ? to_wire(*r) : zv::Value(false);
  } else if constexpr (is_pair<U>::value) {
    return zv::Value::list({to_wire(r.first), to_wire(r.second)});
  } else if constexpr (std::is_same_v<U, db::header_rows>) {
    // db:header-rows: #((column ...) (#(row) ...))
    zv::ValueList rows;
    rows.reserve(r.rows.size());
    for (const auto& row : r.rows) rows.push_back(zv::Value::vector(row));
    return zv::Value::vector({to_wire(r.header), zv::Value::list(std::move(rows))});
  } else if constexpr (has_to_value<U>) {
    return r.to_value();
  } else if constexpr (is_vector<U>::value) {
    zv::ValueList out;
    out.reserve(r.size());
    for (const auto& item : r) out.push_back(to_wire(item));
    return zv::Value::list(std::move(out));
  } else {
    static_assert(always_false<U>, "no conversion from this result type to a wire value");
  }
}

db::dbstruct& handle_of(const zv::procs::Args& a);
const zelvar::area& area_of(const zv::procs::Args& a, std::size_t i);

// Deduction needs the leading parameters spelled exactly as here, a dbstruct& and then a const
// area&; A is whatever follows. Default arguments are not part of a function's type, so the wire
// must carry every parameter, and an optional one is sent as false, not left out.
template <class R, class... A>
zv::procs::Procedure wrap_db(std::function<R(db::dbstruct&, const zelvar::area&, A...)> f) {
  return [f = std::move(f)](const zv::procs::Args& a) -> zv::Value {
    db::dbstruct& h = handle_of(a);
    const zelvar::area& area = area_of(a, 1);
    // The handle set and the area are not counted: with four arguments, 4 - 2 = 2 parameters must
    // match the signature, and a[2] is reported as parameter 1.
    check_count(a.size() - 2, sizeof...(A));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (std::is_void_v<R>) {
        // The converted values are temporaries that live until the whole call expression ends, so
        // const reference parameters are fine. C++ leaves the order of these conversions open:
        // with two bad parameters, either may be the one reported.
        f(h, area, from_param<A>(a[2 + I].value(), I + 1)...);
        return zv::Value(false);
      } else {
        return to_wire(f(h, area, from_param<A>(a[2 + I].value(), I + 1)...));
      }
    }
    (std::index_sequence_for<A...>{});
  };
}

template <class R, class... A>
zv::procs::Procedure wrap_handle(std::function<R(db::dbstruct&, A...)> f) {
  return [f = std::move(f)](const zv::procs::Args& a) -> zv::Value {
    db::dbstruct& h = handle_of(a);
    check_count(a.size() - 1, sizeof...(A));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (std::is_void_v<R>) {
        f(h, from_param<A>(a[1 + I].value(), I + 1)...);
        return zv::Value(false);
      } else {
        return to_wire(f(h, from_param<A>(a[1 + I].value(), I + 1)...));
      }
    }
    (std::index_sequence_for<A...>{});
  };
}

template <class R, class... A>
zv::procs::Procedure wrap_area(std::function<R(const zelvar::area&, A...)> f) {
  return [f = std::move(f)](const zv::procs::Args& a) -> zv::Value {
    // With no handle set in front, the area is argument 0 and the parameters start at a[1].
    const zelvar::area& area = area_of(a, 0);
    check_count(a.size() - 1, sizeof...(A));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (std::is_void_v<R>) {
        f(area, from_param<A>(a[1 + I].value(), I + 1)...);
        return zv::Value(false);
      } else {
        return to_wire(f(area, from_param<A>(a[1 + I].value(), I + 1)...));
      }
    }
    (std::index_sequence_for<A...>{});
  };
}

template <class R, class... A>
zv::procs::Procedure wrap_plain(std::function<R(A...)> f) {
  return [f = std::move(f)](const zv::procs::Args& a) -> zv::Value {
    // Nothing precedes the parameters here, so the whole argument count is compared.
    check_count(a.size(), sizeof...(A));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (std::is_void_v<R>) {
        f(from_param<A>(a[I].value(), I + 1)...);
        return zv::Value(false);
      } else {
        return to_wire(f(from_param<A>(a[I].value(), I + 1)...));
      }
    }
    (std::index_sequence_for<A...>{});
  };
}

}  // namespace adapt

// A procedure given the handle set and the area, then the parameters.
template <class F>
void define_db(std::string name, F f) {
  // std::function deduces its signature from a function pointer or from a lambda with one plain
  // call operator. An overloaded name or a lambda with auto parameters gives it nothing to deduce,
  // so such a function needs a lambda with its types written out.
  zv::procs::define(std::move(name), adapt::wrap_db(std::function{std::move(f)}));
}
// A procedure given the handle set only, then the parameters.
template <class F>
void define_handle(std::string name, F f) {
  zv::procs::define(std::move(name), adapt::wrap_handle(std::function{std::move(f)}));
}
// A procedure given the area only, then the parameters.
template <class F>
void define_area(std::string name, F f) {
  zv::procs::define(std::move(name), adapt::wrap_area(std::function{std::move(f)}));
}
// A procedure given the parameters alone.
template <class F>
void define_plain(std::string name, F f) {
  zv::procs::define(std::move(name), adapt::wrap_plain(std::function{std::move(f)}));
}

}  // namespace api
