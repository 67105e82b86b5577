#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// The one way a function of the core or the checker says that it failed and why: a value, or an
// error (by default a sentence for the user). It has the shape of C++23's std::expected so that
// it can become an alias of it (`template <class T, class E = std::string> using Expected =
// std::expected<T, E>;`, Unexpected → std::unexpected) once every compiler that builds the core
// ships it; the fuzz build's clang 14 does not (libstdc++ 12's <expected> needs a newer concepts
// level than clang 14 reports). Use only what std::expected also has.
//
//     Expected<void> save(...);           // success, or a sentence
//     if (auto saved = save(...); !saved) { err << saved.error(); }
//     return Unexpected("Cannot create " + path + ".");
//
// value() and error() on the wrong side are a programming fault, not a runtime failure; the
// checker never throws to the user, so they end the program instead of throwing as
// std::expected::value() does.
namespace vorlix {

template <class E> class Unexpected;

namespace detail {
template <class U> inline constexpr bool isUnexpected = false;
template <class G> inline constexpr bool isUnexpected<Unexpected<G>> = true;
// What may construct the value of an Expected<T> (Self): not another Expected, not an error.
template <class T, class U, class Self>
inline constexpr bool isValueArgument =
    std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, Self> &&
    !isUnexpected<std::remove_cvref_t<U>> &&
    !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>;
} // namespace detail

template <class E> class Unexpected {
public:
    template <class G = E>
    requires std::is_constructible_v<E, G>
    explicit Unexpected(G&& error) : error_(std::forward<G>(error)) {}

    const E& error() const& noexcept { return error_; }
    E& error() & noexcept { return error_; }
    E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// Unexpected("text") holds a std::string, as the error of every Expected<T> does.
template <class G>
Unexpected(G)
    -> Unexpected<std::conditional_t<std::is_convertible_v<G, std::string>, std::string, G>>;

template <class T, class E = std::string> class Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}

    // As std::expected: implicit only where T itself converts implicitly.
    template <class U = T>
    requires detail::isValueArgument<T, U, Expected>
    explicit(!std::is_convertible_v<U, T>) Expected(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
    requires std::is_constructible_v<E, const G&> Expected(const Unexpected<G>& error)
        : state_(std::in_place_index<1>, error.error()) {}

    template <class G>
    requires std::is_constructible_v<E, G> Expected(Unexpected<G>&& error)
        : state_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return checked(*this).valueRef(); }
    const T& value() const& { return checked(*this).valueRef(); }
    T&& value() && { return std::move(checked(*this).valueRef()); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U> T value_or(U&& fallback) const& {
        return has_value() ? valueRef() : static_cast<T>(std::forward<U>(fallback));
    }

    const E& error() const& { return errorRef(); }
    E& error() & { return errorRef(); }
    E&& error() && { return std::move(errorRef()); }

private:
    template <class Self> static Self& checked(Self& self) {
        if (!self.has_value()) {
            std::abort();
        }
        return self;
    }
    T& valueRef() noexcept { return *std::get_if<0>(&state_); }
    const T& valueRef() const noexcept { return *std::get_if<0>(&state_); }
    E& errorRef() {
        if (has_value()) {
            std::abort();
        }
        return *std::get_if<1>(&state_);
    }
    const E& errorRef() const {
        if (has_value()) {
            std::abort();
        }
        return *std::get_if<1>(&state_);
    }

    // By index, so that T and E may be the same type (Expected<std::string>).
    std::variant<T, E> state_;
};

// Success carries nothing: the default-constructed Expected<void> is success.
template <class E> class Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() noexcept = default;

    template <class G>
    requires std::is_constructible_v<E, const G&> Expected(const Unexpected<G>& error)
        : error_(std::in_place, error.error()) {}

    template <class G>
    requires std::is_constructible_v<E, G> Expected(Unexpected<G>&& error)
        : error_(std::in_place, std::move(error).error()) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    void value() const {
        if (error_) {
            std::abort();
        }
    }

    const E& error() const& { return checkedError(*this); }
    E& error() & { return checkedError(*this); }
    E&& error() && { return std::move(checkedError(*this)); }

private:
    template <class Self> static auto& checkedError(Self& self) {
        if (!self.error_) {
            std::abort();
        }
        return *self.error_;
    }

    std::optional<E> error_;
};

} // namespace vorlix
