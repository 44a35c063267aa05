/*
 * Walks metadata before it is stored and returns the first refusal, worded with the path of the
 * offending node. `check_storable` takes the extra parameters first and the registers after them;
 * `check_entry` judges a key and hands its value to `check_node`, which calls back into
 * `check_entry` for each entry of a mapping. One `NodesSeen` is shared by the whole walk, so
 * aliased nodes do not multiply the work.
 */
#include "acquisition/storable_metadata.hpp"
#include "acquisition/yaml_emit.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velk {
namespace {

enum class Kind { Scalar, Sequence, Map };

struct CoreTag {
    std::string_view name;
    Kind kind;
};

// The tags a safe loader constructs, and the node each is for.
constexpr std::array<CoreTag, 13> core_tags{{
    {"null", Kind::Scalar},
    {"bool", Kind::Scalar},
    {"int", Kind::Scalar},
    {"float", Kind::Scalar},
    {"binary", Kind::Scalar},
    {"timestamp", Kind::Scalar},
    {"str", Kind::Scalar},
    {"merge", Kind::Scalar},
    {"seq", Kind::Sequence},
    {"omap", Kind::Sequence},
    {"pairs", Kind::Sequence},
    {"map", Kind::Map},
    {"set", Kind::Map},
}};

constexpr std::string_view kind_text(Kind kind) {
    return kind == Kind::Scalar ? "a scalar" : kind == Kind::Sequence ? "a list" : "a mapping";
}

// Where a node lies, as the keys down to it ("registers.dac.ch0"): made into text only for a refusal, so
// that a walk through many aliased nodes copies no paths.
struct Where {
    // Points at the `Where` in the caller's frame, and `key` views text owned by the node, so a
    // `Where` is valid only during the walk and must not be kept.
    const Where *above;
    std::string_view key;

    std::string text() const { return above ? above->text() + "." + std::string(key) : std::string(key); }
};

MetadataError refusal(const std::string &where, std::string_view what) {
    return {MetadataError::Kind::SerializationError, where + ": " + std::string(what)};
}
MetadataError refusal(const Where &where, std::string_view what) { return refusal(where.text(), what); }

// A merge key: "<<" written plain, or tagged as one.
bool is_merge_key(const YAML::Node &key) {
    // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", so a quoted "<<" is an
    // ordinary key.
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || is_core_tag(key.Tag(), "merge"));
}

Result<void, MetadataError> check_tag(const YAML::Node &node, const Where &where) {
    const std::string &tag = node.Tag();
    if (is_untagged(tag)) return {};
    const auto known = std::find_if(core_tags.begin(), core_tags.end(), [&](const CoreTag &core) {
        return is_core_tag(tag, core.name);
    });
    if (known == core_tags.end()) {
        return fail(refusal(where, "no YAML loader knows the tag `" + WrittenTag::of(tag).text() + "`"));
    }
    // A null node falls through to the scalar kind, so `!!null` fits it. With `!!seq` on a
    // mapping, the refusal says the tag is for a list, not a mapping.
    const Kind kind = node.IsSequence() ? Kind::Sequence : node.IsMap() ? Kind::Map : Kind::Scalar;
    if (known->kind != kind) {
        const std::string fits = std::string(kind_text(known->kind)) + ", not " + kind_text(kind).data();
        return fail(refusal(where, "the tag `" + WrittenTag::of(tag).text() + "` is for " + fits));
    }
    return {};
}

bool is_mapping_or_list_of_them(const YAML::Node &node) {
    if (node.IsMap()) return true;
    if (!node.IsSequence()) return false;
    // An empty list passes, since there is no item to object to.
    return std::all_of(node.begin(), node.end(), [](const YAML::Node &item) { return item.IsMap(); });
}

Result<void, MetadataError> check_node(const YAML::Node &node, const Where &where, NodesSeen &seen);

// One entry of the mapping at `where`; its value lies at `where.key`.
Result<void, MetadataError> check_entry(const YAML::Node &key, const YAML::Node &value, const Where &where,
                                        NodesSeen &seen) {
    if (key.IsSequence() || key.IsMap()) {
        return fail(
            refusal(where, "a key that is a list or a mapping cannot be loaded; use a text or a number"));
    }
    if (auto tagged = check_tag(key, where); !tagged) return tagged;
    if (is_merge_key(key) && !is_mapping_or_list_of_them(value)) {
        return fail(refusal(where, "a merge key (`<<`) needs a mapping or a list of mappings"));
    }
    // The new `Where` lives until this call returns, long enough for the whole walk below it. Key
    // `dac` under `registers` gives `registers.dac`; a null key shows as `~`.
    return check_node(value, Where{&where, key.IsScalar() ? std::string_view(key.Scalar()) : "~"}, seen);
}

// Every node below `node`; a node reached through several aliases is looked at once (it passed, or the
// walk has ended), where it was first reached.
Result<void, MetadataError> check_node(const YAML::Node &node, const Where &where, NodesSeen &seen) {
    // The node is marked before its children are walked, so an alias back to an enclosing node
    // ends here instead of recursing forever. A node without a position in the text is never
    // marked and is checked each time.
    if (!seen.first_visit(node)) return {};
    if (auto tagged = check_tag(node, where); !tagged) return tagged;
    if (node.IsSequence()) {
        for (const auto &item : node) {
            // Items get the path of their list, without an index: a bad tag on the second item of
            // `registers.dac` is reported at `registers.dac`.
            if (auto checked = check_node(item, where, seen); !checked) return checked;
        }
    } else if (node.IsMap()) {
        for (const auto &entry : node) {
            if (auto checked = check_entry(entry.first, entry.second, where, seen); !checked) return checked;
        }
    }
    return {};
}

} // namespace

Result<void, MetadataError> check_storable(const Metadata &metadata) {
    const auto &extra = metadata.params.extra;
    // Nodes are told apart by text position and type, so sharing this set requires the extra
    // parameters and the registers to come from the same YAML text.
    NodesSeen seen;
    for (auto entry = extra.begin(); entry != extra.end(); ++entry) {
        // Stricter than `check_entry`, which accepts a merge key with a fitting value: directly in
        // `params` it is refused whatever its value, while deeper mappings and the registers may
        // use one.
        if (is_merge_key(entry->key)) {
            return fail(refusal("params", "merge keys (`<<`) are not read in params; write the keys out"));
        }
        if (entry->key.IsScalar()) {
            const std::string &name = entry->key.Scalar();
            // Only earlier entries are compared, so the second occurrence is the one refused. The
            // comparison is by scalar text, which makes `1` and `"1"` the same key.
            const bool again = std::any_of(extra.begin(), entry, [&](const ExtraParam &earlier) {
                return earlier.key.IsScalar() && earlier.key.Scalar() == name;
            });
            if (again) return fail(refusal("params", "duplicate field `" + name + "`"));
        }
        if (auto checked = check_entry(entry->key, entry->value, Where{nullptr, "params"}, seen); !checked) {
            return checked;
        }
    }
    return check_node(metadata.registers, Where{nullptr, "registers"}, seen);
}

} // namespace velk
