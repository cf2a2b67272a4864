/*
 * Carries either a value or an error. Result stores one of them in a variant, with index 0 for the
 * value and index 1 for the error. Err marks which side a returned object belongs to, so a
 * function returns its value or Err{e} and the implicit conversion picks the alternative. Taking
 * the side that is not held throws Fault. Result<void, E> keeps only an optional error. QV_TRY and
 * QV_TRY_STATUS return a failed result's error from the enclosing function, which must itself
 * return a Result whose error type can be built from it.
 */
#pragma once
// Errors travel as values: a Result holds either the value or the error.
#include <optional>
#include <utility>
#include <variant>

#include "domain/base/fault.hpp"

namespace quorvane_base {

// Wrapper marking a value as the error of a Result: `return Err{SignalError{...}};`
template <class E>
struct Err {
  E error;
};
// Lets Err{x} deduce E from x, so the error type need not be written.
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so a function returning Result can return its value directly; choosing by index
  // keeps the choice unambiguous even when T and E are the same type.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT(implicit)
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  // Accepts an Err of any type G from which E can be built, so the Err need not hold E itself.
  template <class G>
  Result(Err<G> err) : v_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(checked()); }
  const T& value() const& { return std::get<0>(checked()); }
  // On an rvalue result the value is moved out and the result keeps a moved-from value.
  T&& value() && { return std::get<0>(std::move(checked())); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { return std::get<1>(checked_error()); }
  const E& error() const& { return std::get<1>(checked_error()); }
  E&& error() && { return std::get<1>(std::move(checked_error())); }

  // The same result with the error passed through `f`.
  template <class F>
  auto map_error(F&& f) && -> Result<T, decltype(f(std::declval<E&&>()))> {
    // Either branch moves out of this result, so it is only fit to be destroyed afterwards.
    if (ok()) return std::move(*this).value();
    return Err{f(std::move(*this).error())};
  }

 private:
  std::variant<T, E>& checked() {
    if (v_.index() != 0) throw Fault("value taken from a failed result");
    return v_;
  }
  const std::variant<T, E>& checked() const {
    if (v_.index() != 0) throw Fault("value taken from a failed result");
    return v_;
  }
  std::variant<T, E>& checked_error() {
    if (v_.index() != 1) throw Fault("error taken from a successful result");
    return v_;
  }
  const std::variant<T, E>& checked_error() const {
    if (v_.index() != 1) throw Fault("error taken from a successful result");
    return v_;
  }

  std::variant<T, E> v_;
};

// A result without a value: success, or the error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using error_type = E;
  // A default-built status is success.
  Result() = default;
  template <class G>
  Result(Err<G> err) : error_(std::move(err.error)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { return checked_error(); }
  const E& error() const& { return checked_error(); }
  E&& error() && { return std::move(checked_error()); }

 private:
  E& checked_error() {
    if (!error_) throw Fault("error taken from a successful result");
    return *error_;
  }
  const E& checked_error() const {
    if (!error_) throw Fault("error taken from a successful result");
    return *error_;
  }
  std::optional<E> error_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace quorvane_base

// Early return of a failed result's error: QV_TRY(auto x, make());
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
// The temporary is named after the line, so QV_TRY uses on different lines can share a scope; decl
// may declare a new variable or name an existing one.
#define QV_TRY_IMPL(tmp, decl, expr)                                    \
  auto tmp = (expr);                                                    \
  if (!tmp.ok()) return ::quorvane_base::Err{std::move(tmp).error()}; \
  decl = std::move(tmp).value()
#define QV_TRY(decl, expr) QV_TRY_IMPL(QV_CONCAT(qv_try_, __LINE__), decl, expr)
// The do/while(false) wrapper makes the macro one statement, so it can follow an if without
// braces.
#define QV_TRY_STATUS(expr)                                                           \
  do {                                                                                \
    auto qv_status_ = (expr);                                                         \
    if (!qv_status_.ok()) return ::quorvane_base::Err{std::move(qv_status_).error()}; \
  } while (false)
