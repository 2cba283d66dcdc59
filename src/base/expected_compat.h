// A small stand-in for std::expected, used only where the standard library
// lacks it (clang 14 with libstdc++ 12, which the fuzz build uses). It covers
// the subset of the interface this code base relies on.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace berthstow::compat {

// Marks an error for the converting constructors of expected, which unwrap it and store its
// content on the error side. The constructor is explicit, so a plain E never turns into an error
// unnoticed.
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Index 0 of the variant is the value and index 1 the error. Construction and access go by index
// rather than by type, so T and E may be the same type, as in expected<std::string, std::string>.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // clang-format 14 cannot lay out a requires clause.
  // clang-format off
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // clang-format on
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Reading the side that is not held, here or through value() and error(), makes std::get throw
  // std::bad_variant_access. Test has_value() first.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& {
    // The fallback is converted to T only when an error is held; otherwise the stored value is
    // copied out.
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag tells success from failure. The error object exists in both
// states, so E must be default constructible, and error() after success gives that default E
// instead of throwing.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : error_(u.error()), ok_(false) {}
  template <class G>
  expected(unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void operator*() const {}
  void value() const {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace berthstow::compat
