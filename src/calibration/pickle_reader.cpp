/*
 * Reads a pickle stream into a tree of plain values without running anything it names. The Reader
 * is a small stack machine: run takes one opcode at a time and step carries it out, pushing
 * values, gathering those above a mark into containers, or storing and fetching them through the
 * memo. Opcodes whose argument is a line of text go on to text_opcode. A helper that fails leaves
 * its message in error_ and returns false, which run turns into the failure. Containers are held
 * by shared pointers, so a value fetched from the memo shares its contents with the original.
 */
#include "calibration/pickle_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace velk {

// Children held by nobody else are moved to a list on the heap and emptied in a loop, so a long
// chain of such nested lists does not use one level of the call stack for each level of nesting.
PickleContainer::~PickleContainer() {
    std::vector<std::shared_ptr<PickleContainer>> pending;
    auto take_children = [&pending](PickleContainer &container) {
        auto take = [&pending](PickleValue &value) {
            // A count above 1 means another holder remains, so the contents must not be taken from
            // under it.
            if (value.container && value.container.use_count() == 1) pending.push_back(std::move(value.container));
        };
        for (auto &item : container.items) take(item);
        for (auto &[key, value] : container.entries) {
            take(key);
            take(value);
        }
        container.items.clear();
        container.entries.clear();
    };
    take_children(*this);
    while (!pending.empty()) {
        auto next = std::move(pending.back());
        // Once emptied by take_children, the container is destroyed at the end of the loop body,
        // and its own destructor finds nothing left to walk.
        pending.pop_back();
        take_children(*next);
    }
}

namespace {

using Kind = PickleValue::Kind;

PickleValue make_container(Kind kind, std::vector<PickleValue> items = {}) {
    PickleValue value;
    value.kind = kind;
    value.container = std::make_shared<PickleContainer>();
    value.container->items = std::move(items);
    return value;
}

PickleValue make_int(std::int64_t n) {
    PickleValue value;
    value.kind = Kind::Int;
    value.integer = n;
    return value;
}

PickleValue make_float(double x) {
    PickleValue value;
    value.kind = Kind::Float;
    value.real = x;
    return value;
}

PickleValue make_text(Kind kind, std::string text) {
    PickleValue value;
    value.kind = kind;
    value.text = std::move(text);
    return value;
}

// Needs a code of at most 0x10FFFF, which the escape reader checks. U+00E9 takes the second branch
// and gives the bytes C3 A9.
void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18 & 0x07));
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Two's complement little-endian integer of any length; beyond 64 bits only approximately.
PickleValue little_endian_int(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return make_int(0);
    const bool negative = bytes.back() & 0x80;
    if (bytes.size() <= 8) {
        std::uint64_t raw = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) raw |= std::uint64_t(bytes[i]) << (8 * i);
        // Fills the bytes above the value with the sign: the single byte FF becomes -1 instead of
        // 255. At 8 bytes there is nothing to fill, and a shift by 64 would be undefined.
        if (negative && bytes.size() < 8) raw |= ~std::uint64_t(0) << (8 * bytes.size());
        return make_int(static_cast<std::int64_t>(raw));
    }
    double magnitude = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        // A negative number is rebuilt from its complement, as -(~x + 1). Eight bytes 00 followed
        // by FF invert to 2^64 - 1, so the result is -2^64.
        std::uint8_t b = negative ? static_cast<std::uint8_t>(~bytes[i]) : bytes[i];
        magnitude = magnitude * 256 + b;
    }
    return make_float(negative ? -(magnitude + 1) : magnitude);
}

PickleValue decimal_int(std::string_view text) {
    // from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return make_int(n);
    // A number too large for 64 bits becomes a float: 9223372036854775808 comes back as about
    // 9.22e18.
    return make_float(std::strtod(std::string(text).c_str(), nullptr));
}

// Holds the state of one read: the position in the stream, the value stack with its marks, the
// memo and the remaining budget. It only views the stream, which must stay alive while it runs;
// the values it builds own their text.
class Reader {
  public:
    Reader(std::span<const std::uint8_t> stream, std::uint64_t max_values)
        : in_(stream), budget_(max_values) {}

    Result<PickleValue, std::string> run() {
        while (true) {
            if (pos_ >= in_.size()) return failure("unexpected end of data");
            // Each opcode costs one value, even those that push nothing. As an opcode pushes at
            // most one value, the budget also bounds the stack.
            if (!charge(1)) return fail(std::move(error_));
            const std::uint8_t op = in_[pos_++];
            if (op == '.') {
                if (stack_.empty()) return failure("empty stack at STOP");
                // The value on top is the result; others left beneath it are dropped with the
                // reader.
                return std::move(stack_.back());
            }
            if (!step(op)) return fail(std::move(error_));
        }
    }

  private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::vector<PickleValue> stack_;
    // Stack sizes at the time each mark was set, the innermost last. A mark of 2 means that the
    // values from stack_[2] upward belong to it.
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, PickleValue> memo_;
    std::uint64_t budget_; // values still allowed
    std::string error_;

    static Failure<std::string> failure(std::string message) { return fail("pickle: " + message); }
    bool error(std::string message) {
        error_ = "pickle: " + std::move(message);
        return false;
    }

    bool charge(std::uint64_t values) {
        if (values > budget_) return error("more values than the calibration can hold");
        budget_ -= values;
        return true;
    }
    // Pushes a copy of a value already read; only text is copied deeply.
    bool push_copy(const PickleValue &value) {
        // The opcode has already paid for the value itself; this charges for its text, in units of
        // the size of a value, so that repeating a long string uses up the budget. The contents of
        // a container are shared and cost nothing more here.
        if (!charge(value.text.size() / sizeof(PickleValue))) return false;
        stack_.push_back(value);
        return true;
    }
    bool take(std::size_t n, std::span<const std::uint8_t> &out) {
        // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a
        // length near 2^64 read from the stream.
        if (in_.size() - pos_ < n) return error("unexpected end of data");
        out = in_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool take_uint(std::size_t width, std::uint64_t &out) {
        std::span<const std::uint8_t> bytes;
        if (!take(width, bytes)) return false;
        out = 0;
        for (std::size_t i = 0; i < width; ++i) out |= std::uint64_t(bytes[i]) << (8 * i);
        return true;
    }
    bool take_line(std::string_view &line) {
        const auto *start = in_.data() + pos_;
        const auto *newline = static_cast<const std::uint8_t *>(std::memchr(start, '\n', in_.size() - pos_));
        if (!newline) return error("unterminated line");
        line = std::string_view(reinterpret_cast<const char *>(start), newline - start);
        // The newline is consumed but left out of the line, which is a view into the stream.
        pos_ += line.size() + 1;
        return true;
    }
    bool push_sized(Kind kind, std::size_t width) {
        std::uint64_t length;
        std::span<const std::uint8_t> bytes;
        // take checks the length against the bytes that remain before the string is made, so a
        // false length cannot cause a large allocation.
        if (!take_uint(width, length) || !take(length, bytes)) return false;
        stack_.push_back(make_text(kind, std::string(bytes.begin(), bytes.end())));
        return true;
    }
    bool pop(PickleValue &out) {
        // Values below the innermost mark belong to an outer group, so a pop stops there as if the
        // stack were empty.
        if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) return error("stack underflow");
        out = std::move(stack_.back());
        stack_.pop_back();
        return true;
    }
    bool pop_mark(std::vector<PickleValue> &items) {
        // The stack can have become shorter than the mark, since some opcodes remove values
        // without regard to it.
        if (marks_.empty() || marks_.back() > stack_.size()) return error("mark not found");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        // With 5 values and a mark at 2, items receives values 2 to 4 and the stack keeps the
        // first 2. The moved-from slots are then cut off.
        items.assign(std::make_move_iterator(stack_.begin() + mark), std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        return true;
    }
    bool top_of(Kind kind, PickleContainer *&out) {
        if (stack_.empty() || stack_.back().kind != kind) return error("operation on a value of the wrong type");
        // The pointer is borrowed from the value on top of the stack and holds only while that
        // value keeps its container.
        out = stack_.back().container.get();
        return true;
    }
    bool add_pairs(std::vector<PickleValue> &items) {
        if (items.size() % 2 != 0) return error("odd number of items for a dict");
        PickleContainer *dict = nullptr;
        if (!top_of(Kind::Dict, dict)) return false;
        // Keys are not compared: a repeated key adds another entry, in stream order, and the
        // caller decides what that means.
        for (std::size_t i = 0; i < items.size(); i += 2) dict->entries.emplace_back(std::move(items[i]), std::move(items[i + 1]));
        return true;
    }
    bool memo_put(std::uint64_t index) {
        if (stack_.empty()) return error("memoising an empty stack");
        // This copies the value but shares its container. Picklers often memoise a list while it
        // is still empty and append to it afterwards; the memo entry then sees those items too.
        memo_[index] = stack_.back();
        return true;
    }
    bool memo_get(std::uint64_t index) {
        auto found = memo_.find(index);
        if (found == memo_.end()) return error("memo key not found");
        return push_copy(found->second);
    }
    bool push_tuple(std::size_t n) {
        // The first test must come first, as it keeps size - n from wrapping. With 5 values and a
        // mark at 4, a tuple of 2 would reach below the mark (3 < 4) and is refused.
        if (stack_.size() < n || (!marks_.empty() && stack_.size() - n < marks_.back())) return error("stack underflow");
        std::vector<PickleValue> items(std::make_move_iterator(stack_.end() - n), std::make_move_iterator(stack_.end()));
        stack_.resize(stack_.size() - n);
        stack_.push_back(make_container(Kind::Tuple, std::move(items)));
        return true;
    }
    bool text_opcode(std::uint8_t op);
    bool step(std::uint8_t op);
};

// Handles the opcodes whose argument runs to the end of the line. The line is taken before the
// switch, so each case starts with the position already past it.
bool Reader::text_opcode(std::uint8_t op) {
    std::string_view line;
    if (!take_line(line)) return false;
    switch (op) {
    case 'I':
        // Protocols 0 and 1 write booleans as the integers 01 and 00; the leading zero tells them
        // from the numbers 1 and 0.
        if (line == "01" || line == "00") {
            PickleValue value;
            value.kind = Kind::Bool;
            value.boolean = line == "01";
            stack_.push_back(value);
        } else {
            stack_.push_back(decimal_int(line));
        }
        return true;
    case 'L':
        // Python 2 long integers carry a trailing L, as in 123L, which is not part of the number.
        if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
        stack_.push_back(decimal_int(line));
        return true;
    case 'F': {
        std::string text(line);
        char *end = nullptr;
        double x = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so the end must match the whole text
        // for the line to count as a number.
        if (text.empty() || end != text.c_str() + text.size()) return error("invalid float");
        stack_.push_back(make_float(x));
        return true;
    }
    case 'p': {
        std::uint64_t index = 0;
        if (std::from_chars(line.data(), line.data() + line.size(), index).ec != std::errc()) return error("invalid memo key");
        return memo_put(index);
    }
    case 'g': {
        std::uint64_t index = 0;
        if (std::from_chars(line.data(), line.data() + line.size(), index).ec != std::errc()) return error("invalid memo key");
        return memo_get(index);
    }
    case 'V': { // raw-unicode-escape: latin-1 bytes with \uXXXX and \UXXXXXXXX escapes
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<std::uint8_t>(line[i]);
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == 'u' || line[i + 1] == 'U')) {
                const std::size_t digits = line[i + 1] == 'u' ? 4 : 8;
                std::uint32_t code = 0;
                if (i + 2 + digits > line.size() ||
                    std::from_chars(line.data() + i + 2, line.data() + i + 2 + digits, code, 16).ptr !=
                        line.data() + i + 2 + digits || code > 0x10FFFF) {
                    return error("invalid escape in text");
                }
                append_utf8(out, code);
                i += 1 + digits;
            } else {
                // A byte is a Latin-1 character here, so one from 0x80 up becomes two bytes of
                // UTF-8. A backslash that starts no u or U escape is kept as it is.
                append_utf8(out, c);
            }
        }
        stack_.push_back(make_text(Kind::Text, std::move(out)));
        return true;
    }
    case 'S': { // a quoted, backslash-escaped string
        if (line.size() < 2 || (line.front() != '\'' && line.front() != '"') || line.back() != line.front()) {
            return error("invalid quoted string");
        }
        line = line.substr(1, line.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash at the very end has nothing to escape and is kept.
            if (line[i] != '\\' || i + 1 == line.size()) {
                out += line[i];
                continue;
            }
            const char e = line[++i];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                unsigned code = 0;
                if (i + 2 >= line.size()) return error("invalid escape in string");
                if (std::from_chars(line.data() + i + 1, line.data() + i + 3, code, 16).ptr != line.data() + i + 3) {
                    return error("invalid escape in string");
                }
                // The byte goes in as it is, without conversion to UTF-8, unlike in the V case:
                // \x41 gives the one byte A.
                out += static_cast<char>(code);
                i += 2;
                break;
            }
            // Any other escape drops the backslash and keeps the character, which covers escaped
            // quotes and backslashes.
            default: out += e;
            }
        }
        stack_.push_back(make_text(Kind::Text, std::move(out)));
        return true;
    }
    }
    return error("unsupported opcode");
}

// Carries out one opcode whose byte run has already consumed. The locals serve as scratch space
// for the cases; false means that error_ is set.
bool Reader::step(std::uint8_t op) {
    std::uint64_t n = 0;
    std::span<const std::uint8_t> bytes;
    std::vector<PickleValue> items;
    PickleValue value;
    PickleContainer *container = nullptr;
    switch (op) {
    case 0x80: // PROTO
        if (!take_uint(1, n)) return false;
        if (n > 5) return error("unsupported protocol " + std::to_string(n));
        return true;
    case 0x95: return take_uint(8, n); // FRAME: framing only groups opcodes
    case '(': marks_.push_back(stack_.size()); return true;
    case '0':
        // With nothing above the innermost mark, this opcode removes the mark itself, as Python's
        // unpickler does.
        if (!stack_.empty() && (marks_.empty() || stack_.size() > marks_.back())) {
            stack_.pop_back();
        } else if (!marks_.empty()) {
            marks_.pop_back();
        } else {
            return error("stack underflow");
        }
        return true;
    case '1': return pop_mark(items);
    case '2':
        if (stack_.empty()) return error("stack underflow");
        // The argument refers into stack_ itself; push_back copes with an element of its own
        // vector even when it has to grow.
        return push_copy(stack_.back());
    case 'N': stack_.push_back(PickleValue{}); return true;
    case 0x88:
    case 0x89:
        value.kind = Kind::Bool;
        value.boolean = op == 0x88;
        stack_.push_back(value);
        return true;
    case 'K': if (!take_uint(1, n)) return false; stack_.push_back(make_int(std::int64_t(n))); return true;
    case 'M': if (!take_uint(2, n)) return false; stack_.push_back(make_int(std::int64_t(n))); return true;
    case 'J':
        if (!take_uint(4, n)) return false;
        // This form is signed, unlike the 1- and 2-byte ones above: FF FF FF FF is -1, so the
        // value passes through 32 bits to extend its sign.
        stack_.push_back(make_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(n))));
        return true;
    case 0x8a: // LONG1
        if (!take_uint(1, n) || !take(n, bytes)) return false;
        stack_.push_back(little_endian_int(bytes));
        return true;
    case 0x8b: // LONG4
        if (!take_uint(4, n)) return false;
        if (n & 0x80000000u) return error("negative byte count");
        if (!take(n, bytes)) return false;
        stack_.push_back(little_endian_int(bytes));
        return true;
    case 'G': {
        if (!take_uint(8, n)) return false;
        // The float is stored with its highest byte first, while take_uint assembles the lowest
        // first. After the swap, 3F F0 and six zero bytes read as 1.0.
        std::uint64_t big_endian = __builtin_bswap64(n);
        double x;
        std::memcpy(&x, &big_endian, sizeof x);
        stack_.push_back(make_float(x));
        return true;
    }
    case 'X': return push_sized(Kind::Text, 4);
    case 0x8c: return push_sized(Kind::Text, 1);
    case 0x8d: return push_sized(Kind::Text, 8);
    // The older string opcodes give Text like the newer ones, so a key such as "data" matches
    // whichever of them wrote it.
    case 'T': return push_sized(Kind::Text, 4);
    case 'U': return push_sized(Kind::Text, 1);
    case 'B': return push_sized(Kind::Bytes, 4);
    case 'C': return push_sized(Kind::Bytes, 1);
    case 0x8e: return push_sized(Kind::Bytes, 8);
    case 0x96: return push_sized(Kind::Bytes, 8);
    case ')': stack_.push_back(make_container(Kind::Tuple)); return true;
    case ']': stack_.push_back(make_container(Kind::List)); return true;
    case '}': stack_.push_back(make_container(Kind::Dict)); return true;
    case 0x8f: stack_.push_back(make_container(Kind::Set)); return true;
    case 0x85: return push_tuple(1);
    case 0x86: return push_tuple(2);
    case 0x87: return push_tuple(3);
    case 't':
        if (!pop_mark(items)) return false;
        stack_.push_back(make_container(Kind::Tuple, std::move(items)));
        return true;
    case 'l':
        if (!pop_mark(items)) return false;
        stack_.push_back(make_container(Kind::List, std::move(items)));
        return true;
    case 0x91:
        if (!pop_mark(items)) return false;
        stack_.push_back(make_container(Kind::Set, std::move(items)));
        return true;
    case 'd':
        if (!pop_mark(items)) return false;
        // The empty dict has to be on the stack before add_pairs, which fills the dict it finds on
        // top.
        stack_.push_back(make_container(Kind::Dict));
        return add_pairs(items);
    case 'a':
        // The item lies above its list, so it must be popped before the list can be reached.
        if (!pop(value) || !top_of(Kind::List, container)) return false;
        container->items.push_back(std::move(value));
        return true;
    case 'e':
        if (!pop_mark(items) || !top_of(Kind::List, container)) return false;
        for (auto &item : items) container->items.push_back(std::move(item));
        return true;
    case 0x90:
        if (!pop_mark(items) || !top_of(Kind::Set, container)) return false;
        // Items of a set are not compared with each other, so duplicates stay.
        for (auto &item : items) container->items.push_back(std::move(item));
        return true;
    case 's': {
        PickleValue key;
        // The value was pushed last and comes off first; the pair is put back in key, value order
        // for add_pairs.
        if (!pop(value) || !pop(key)) return false;
        items.push_back(std::move(key));
        items.push_back(std::move(value));
        return add_pairs(items);
    }
    case 'u': return pop_mark(items) && add_pairs(items);
    case 'q': return take_uint(1, n) && memo_put(n);
    case 'r': return take_uint(4, n) && memo_put(n);
    // The key is implied by the number of entries so far: the first value memoised gets 0, the
    // next 1.
    case 0x94: return memo_put(memo_.size());
    case 'h': return take_uint(1, n) && memo_get(n);
    case 'j': return take_uint(4, n) && memo_get(n);
    case 'I': case 'L': case 'F': case 'p': case 'g': case 'V': case 'S': return text_opcode(op);
    // Globals name classes and functions to import. Refusing them, and the construction opcodes
    // below, limits the result to plain data; a pickled NumPy array, which needs both, is turned
    // down.
    case 'c': case 0x93: return error("global references are not allowed");
    case 'R': case 'b': case 'i': case 'o': case 0x81: case 0x92:
        return error("object construction is not allowed");
    case 'P': case 'Q': return error("persistent references are not allowed");
    case 0x82: case 0x83: case 0x84: return error("extension registry references are not allowed");
    case 0x97: case 0x98: return error("out-of-band buffers are not allowed");
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", op);
    return error(std::string("unknown opcode ") + hex);
}

} // namespace

// Each call gets its own reader, so no memo or budget carries over. Lists shared through the memo
// remain shared in the result, which can therefore be far larger when copied out than the stream
// suggests.
Result<PickleValue, std::string> pickle_loads(std::span<const std::uint8_t> stream,
                                              std::uint64_t max_values) {
    return Reader(stream, max_values).run();
}

} // namespace velk
