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

    // The next step on the value, which may fail in its turn with the same kind of error.
    template <class F> auto and_then(F &&next) && -> decltype(next(std::declval<T>())) {
        if (!ok()) return Failure<E>{std::move(*this).error()};
        return next(std::move(*this).value());
    }
    // The value made into another; an error passes through.
    template <class F> auto transform(F &&make) && -> Result<decltype(make(std::declval<T>())), E> {
        if (!ok()) return Failure<E>{std::move(*this).error()};
        return make(std::move(*this).value());
    }
    // The error translated into another layer's; a value passes through.
    template <class F> auto transform_error(F &&translate) && -> Result<T, decltype(translate(std::declval<E>()))> {
        if (!ok()) return Failure<decltype(translate(std::declval<E>()))>{translate(std::move(*this).error())};
        return std::move(*this).value();
    }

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

    template <class F> auto and_then(F &&next) && -> decltype(next()) {
        if (!ok_) return Failure<E>{std::move(error_)};
        return next();
    }
    template <class F> auto transform(F &&make) && -> Result<decltype(make()), E> {
        if (!ok_) return Failure<E>{std::move(error_)};
        return make();
    }
    template <class F> auto transform_error(F &&translate) && -> Result<void, decltype(translate(std::declval<E>()))> {
        if (!ok_) return Failure<decltype(translate(std::declval<E>()))>{translate(std::move(error_))};
        return {};
    }

  private:
    E error_{};
    bool ok_ = true;
};

} // namespace velk
