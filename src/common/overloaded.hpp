#pragma once
// A visitor made of lambdas, one per alternative of a variant.

namespace velk {

template <class... Visitors> struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

} // namespace velk
