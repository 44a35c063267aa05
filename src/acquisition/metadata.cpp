/*
 * Turns metadata text into `Metadata` and back. `Metadata::try_from` first runs the text through
 * an event-only pass that builds no tree, refusing a second document or too many expanded nodes;
 * only then does it load the tree, mend its escapes and take out `params` and `registers`.
 * `check_metadata_yaml_bounds` offers that first pass alone. Parameters with a fixed name become
 * typed fields, while the others stay YAML nodes in `extra`, which `to_yaml` writes after the
 * fixed ones.
 */
#include "acquisition/metadata.hpp"
#include "acquisition/yaml_emit.hpp"
#include "common/utf8.hpp"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <unordered_map>

namespace velk {
namespace {

MetadataError serialization_error(std::string detail) {
    return {MetadataError::Kind::SerializationError, std::move(detail)};
}

// The reader's message without the reader's name: "error at line 3, column 9: end of map not found".
// The reader says "bad file" where a text nests too deeply for it.
std::string reader_complaint(const YAML::Exception &error) {
    if (dynamic_cast<const YAML::DeepRecursion *>(&error)) {
        return "error at line " + std::to_string(error.mark.line + 1) + ", column " +
               std::to_string(error.mark.column + 1) + ": nested too deeply";
    }
    std::string_view text = error.what();
    constexpr std::string_view prefix = "yaml-cpp: ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return std::string(text);
}

// Real metadata holds a few hundred nodes; a few kilobytes of nested aliases or merge keys expand to
// billions in a reader that copies what aliases refer to.
constexpr std::size_t yaml_node_budget = 1'000'000;

// Counts the nodes of a YAML event stream with every alias expanded, from the size recorded for each
// anchor, so the count costs one pass over the text however far the aliases would expand. Sizes stop
// growing just past the budget.
class ExpandedNodeCount : public YAML::EventHandler {
  public:
    // Meaningful only once the parse is over, because a root collection reaches `total_` when it
    // closes. Exactly 1,000,000 nodes still pass.
    bool past_budget() const { return total_ > yaml_node_budget; }

    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t anchor) override { leaf(anchor); }
    void OnAlias(const YAML::Mark &, YAML::anchor_t anchor) override {
        auto found = anchor_sizes_.find(anchor);
        // An anchor without a recorded size counts as past the budget rather than as nothing.
        add(found == anchor_sizes_.end() ? yaml_node_budget + 1 : found->second);
    }
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t anchor, const std::string &) override {
        leaf(anchor);
    }
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    // A collection whose end has not come yet; `size` is the collection itself plus all that has
    // been added within it so far.
    struct OpenNode {
        YAML::anchor_t anchor;
        std::size_t size;
    };
    std::vector<OpenNode> open_nodes_;
    std::unordered_map<YAML::anchor_t, std::size_t> anchor_sizes_;
    std::size_t total_ = 0;

    // Both terms are at most the budget plus one, so the sum cannot overflow before it is cut.
    static std::size_t bounded_sum(std::size_t a, std::size_t b) { return std::min(a + b, yaml_node_budget + 1); }
    // Sizes go to the innermost open collection and reach the total only through the root.
    void add(std::size_t size) {
        auto &sum = open_nodes_.empty() ? total_ : open_nodes_.back().size;
        sum = bounded_sum(sum, size);
    }
    void leaf(YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor) anchor_sizes_[anchor] = 1;
        add(1);
    }
    // An alias to a node still open refers to itself: unbounded once expanded.
    void open(YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor) anchor_sizes_[anchor] = yaml_node_budget + 1;
        open_nodes_.push_back({anchor, 1});
    }
    // Replaces the unbounded size set by `open` with the real one, then hands it to the enclosing
    // collection. In `[&a [1, 2], *a]` the inner list closes with 3, the alias adds 3 again, and
    // the outer list closes with 1 + 3 + 3 = 7.
    void close() {
        const OpenNode node = open_nodes_.back();
        open_nodes_.pop_back();
        if (node.anchor != YAML::NullAnchor) anchor_sizes_[node.anchor] = node.size;
        add(node.size);
    }
};

// `first_document_read` stays false when the text is empty or its first document does not parse,
// which lets callers tell that from trouble further on.
struct DocumentsCheck {
    bool first_document_read = false;
    std::optional<std::string> problem; // what makes the text unfit for metadata
};

// Reads every document of the text, so a second one, or invalid text after a document marker, is seen
// rather than ignored.
DocumentsCheck check_documents(std::string_view text) {
    DocumentsCheck check;
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    ExpandedNodeCount count;
    try {
        std::size_t documents = 0;
        while (parser.HandleNextDocument(count)) {
            check.first_document_read = true;
            if (++documents > 1) {
                check.problem = "expected a single YAML document";
                return check;
            }
        }
    } catch (const YAML::Exception &error) {
        check.problem = reader_complaint(error);
        return check;
    }
    // Looked at only after the last document, when the total is complete.
    if (count.past_budget()) check.problem = "too many nodes once aliases are expanded";
    return check;
}

// The reader turns the escapes \N and \_ (next line, no-break space) into the single bytes 0x85 and 0xA0
// instead of those characters in UTF-8. The text is UTF-8, so a byte of these outside a well-formed
// sequence is one of the two escapes.
std::string with_escapes_mended(const std::string &text) {
    std::string mended;
    mended.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(std::string_view(text).substr(i));
        // Each escape byte gets the lead byte 0xC2 in front, so 0x85 becomes 0xC2 0x85, the UTF-8
        // form of U+0085. The same byte inside a well-formed sequence has a nonzero length here
        // and is left alone.
        if (length == 0 && (text[i] == '\x85' || text[i] == '\xA0')) {
            mended += '\xC2';
            mended += text[i++];
            continue;
        }
        // Any other stray byte is copied as it is; the step of at least one keeps the loop moving.
        const std::size_t taken = std::max<std::size_t>(length, 1);
        mended.append(text, i, taken);
        i += taken;
    }
    return mended;
}

// Every scalar below `node`, keys included, with its escapes mended; a node shared through aliases is
// visited once.
void mend_escapes(YAML::Node node, NodesSeen &seen) {
    if (!seen.first_visit(node)) return;
    if (node.IsScalar()) {
        // `node` is a handle on shared data, so the assignment rewrites the scalar in the tree
        // itself and shows through every alias to it. Valid text, the common case, is not copied.
        if (!is_valid_utf8(node.Scalar())) node = with_escapes_mended(node.Scalar());
    } else if (node.IsSequence()) {
        for (auto item : node) mend_escapes(item, seen);
    } else if (node.IsMap()) {
        for (auto entry : node) {
            mend_escapes(entry.first, seen);
            mend_escapes(entry.second, seen);
        }
    }
}

// The reader tags quoted scalars `!`, so a quoted "5" is text and not a number.
bool is_plain_scalar(const YAML::Node &node) { return node.IsScalar() && node.Tag() != "!"; }

Result<Params, MetadataError> parse_params(const YAML::Node &node) {
    if (!node.IsMap()) return fail(serialization_error("params: expected a mapping"));
    Params params;
    bool seen[4] = {false, false, false, false};
    static constexpr std::string_view fixed[4] = {"model", "channels", "windows", "samples"};
    // In the order of `fixed`. The slot of `model` is null because it is text and its branch
    // leaves the iteration before the pointer is used.
    std::uint64_t *numbers[4] = {nullptr, &params.channels, &params.windows, &params.samples};

    for (const auto &entry : node) {
        const YAML::Node &key = entry.first;
        int field = -1;
        if (key.IsScalar()) {
            for (int i = 0; i < 4; ++i) {
                if (key.Scalar() == fixed[i]) field = i;
            }
        }
        if (field < 0) {
            // Unknown keys, including those that are not scalars, are kept in the order met so
            // that `to_yaml` can write them back.
            params.extra.push_back({key, entry.second});
            continue;
        }
        if (seen[field]) return fail(serialization_error("params: duplicate field `" + key.Scalar() + "`"));
        seen[field] = true;
        if (field == 0) {
            // Any scalar is taken as text, so `model: 740` gives "740". A value left out is a null
            // node, not a scalar, and is refused.
            if (!entry.second.IsScalar()) return fail(serialization_error("params.model: expected a string"));
            params.model = entry.second.Scalar();
            continue;
        }
        auto value = yaml_unsigned(entry.second);
        if (!value) {
            return fail(serialization_error("params." + key.Scalar() + ": expected an unsigned integer"));
        }
        *numbers[field] = *value;
    }
    // Only `seen` can tell a missing number from one given as 0. The first missing field in the
    // order of `fixed` is the one named.
    for (int i = 0; i < 4; ++i) {
        if (!seen[i]) return fail(serialization_error("params: missing field `" + std::string(fixed[i]) + "`"));
    }
    return params;
}

} // namespace

// Takes decimal, `0x`, `0o` and `0b` numbers with an optional plus sign: `0x1F` gives 31 and `+12`
// gives 12. A leading zero alone does not mean octal, so `010` gives 10.
std::optional<std::uint64_t> yaml_unsigned(const YAML::Node &node) {
    if (!is_plain_scalar(node)) return std::nullopt;
    std::string_view text = node.Scalar();
    // `from_chars` takes no plus sign, so one is removed here; a minus sign is left in place and
    // makes the parse fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
        base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up: `12ch` stops at the `c` and is refused, as is a value beyond
    // 64 bits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Success does not mean the text is valid: one whose first document cannot be read passes here and
// is refused by `Metadata::try_from`.
Result<void, MetadataError> check_metadata_yaml_bounds(std::string_view text) {
    auto check = check_documents(text);
    if (check.first_document_read && check.problem) return fail(serialization_error(*check.problem));
    return {};
}

// Gives the first match, or null when there is none. The pointer refers into `extra`, so it must
// not be used after that list changes.
const YAML::Node *Params::find_extra(std::string_view key) const {
    for (const auto &entry : extra) {
        if (entry.key.IsScalar() && entry.key.Scalar() == key) return &entry.value;
    }
    return nullptr;
}

Result<Metadata, MetadataError> Metadata::try_from(std::string_view text) {
    // Must come before the load, which reads the first document alone and would drop a second one
    // unnoticed.
    if (auto check = check_documents(text); check.problem) return fail(serialization_error(*check.problem));
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception &error) {
        return fail(serialization_error(reader_complaint(error)));
    }
    NodesSeen seen;
    // Done before any key is compared or `model` is copied out, so that nothing is taken with
    // unmended bytes.
    mend_escapes(root, seen);
    if (!root.IsMap()) return fail(serialization_error("expected a mapping with `params` and `registers`"));
    std::optional<YAML::Node> params_node, registers_node;
    for (const auto &entry : root) {
        // Other top-level keys are passed over without an error, and `to_yaml` does not write them
        // back.
        if (!entry.first.IsScalar()) continue;
        const std::string &key = entry.first.Scalar();
        if (key == "params" || key == "registers") {
            // An optional keeps a missing key apart from `params:` without a value, which is
            // present as a null node and fails later as not being a mapping.
            auto &slot = key == "params" ? params_node : registers_node;
            if (slot) return fail(serialization_error("duplicate field `" + key + "`"));
            slot.emplace(entry.second);
        }
    }
    if (!params_node) return fail(serialization_error("missing field `params`"));
    if (!registers_node) return fail(serialization_error("missing field `registers`"));
    if (!registers_node->IsMap()) return fail(serialization_error("registers: expected a mapping"));

    auto params = parse_params(*params_node);
    if (!params) return fail(params.error());
    return Metadata{std::move(params).value(), *registers_node};
}

std::optional<std::string> Metadata::to_yaml() const {
    try {
        YAML::Emitter out;
        AsReadEmitter as_read(out);
        // Every node handed to `emit` below is counted here first, before any output; a node added
        // to the output needs both calls.
        for (const auto &entry : params.extra) {
            as_read.count(entry.key);
            as_read.count(entry.value);
        }
        as_read.count(registers);
        out << YAML::BeginMap << YAML::Key << "params" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "model" << YAML::Value << params.model;
        out << YAML::Key << "channels" << YAML::Value << params.channels;
        out << YAML::Key << "windows" << YAML::Value << params.windows;
        out << YAML::Key << "samples" << YAML::Value << params.samples;
        for (const auto &entry : params.extra) {
            out << YAML::Key;
            as_read.emit(entry.key);
            out << YAML::Value;
            as_read.emit(entry.value);
        }
        out << YAML::EndMap;
        out << YAML::Key << "registers" << YAML::Value;
        // `try_from` lets only a mapping through, but a `Metadata` put together in code may hold a
        // null or undefined node. It is written as `{}`, since `try_from` would refuse a null.
        if (registers.IsDefined() && !registers.IsNull()) {
            as_read.emit(registers);
        } else {
            out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        }
        out << YAML::EndMap;
        // The emitter records misuse in its state rather than throwing, so without this check a
        // broken text could be returned.
        if (!out.good()) return std::nullopt;
        return std::string(out.c_str()) + "\n";
    } catch (const YAML::Exception &) {
        return std::nullopt;
    }
}

} // namespace velk
