#pragma once
// Plain Python values as a pickle stream holds them: None, booleans, numbers, text, bytes, and
// containers. Containers are shared like Python objects, so a memoised list that is appended to later
// changes everywhere it appears.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velk {

struct PickleContainer;

struct PickleValue {
    enum class Kind { None, Bool, Int, Float, Text, Bytes, List, Tuple, Dict, Set };

    Kind kind = Kind::None;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0; // also holds integers too large for 64 bits, approximately
    std::string text; // Text (UTF-8) and Bytes
    std::shared_ptr<PickleContainer> container; // List, Tuple, Dict, Set

    bool is_number() const { return kind == Kind::Int || kind == Kind::Float; }
    double as_double() const { return kind == Kind::Int ? static_cast<double>(integer) : real; }
    bool is_sequence() const { return kind == Kind::List || kind == Kind::Tuple; }
};

struct PickleContainer {
    std::vector<PickleValue> items;                            // List, Tuple, Set
    std::vector<std::pair<PickleValue, PickleValue>> entries;  // Dict, in insertion order

    PickleContainer() = default;
    PickleContainer(const PickleContainer &) = delete;
    PickleContainer &operator=(const PickleContainer &) = delete;
    // Releases nested containers one level at a time: a deeply nested stream must not overflow the stack.
    ~PickleContainer();
};

} // namespace velk
