#pragma once
// A value or an error: every fallible operation of the system returns one of these, so that failures are
// values of small closed enumerations and only the HTTP layer and the bindings translate them.
#include <cassert>
#include <utility>
#include <variant>

namespace velk {

template <class E> struct Failure {
    E error;
};

template <class E> Failure<std::decay_t<E>> fail(E &&error) { return {std::forward<E>(error)}; }

template <class T, class E> class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class F> Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() & { assert(ok()); return std::get<0>(state_); }
    const T &value() const & { assert(ok()); return std::get<0>(state_); }
    T &&value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    const E &error() const & { assert(!ok()); return std::get<1>(state_); }
    E &&error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, E> state_;
};

template <class E> class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    template <class F> Result(Failure<F> failure) : error_(std::move(failure.error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const E &error() const & { assert(!ok_); return error_; }

  private:
    E error_{};
    bool ok_ = true;
};

} // namespace velk
