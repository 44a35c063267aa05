#include "acquisition/storable_metadata.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velk {
namespace {

constexpr std::string_view core_prefix = "tag:yaml.org,2002:";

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

// The tag as it is written in YAML text.
std::string written_tag(const std::string &tag) {
    if (tag.starts_with(core_prefix)) return "!!" + tag.substr(core_prefix.size());
    if (tag.size() > 1 && tag[0] == '!') return tag;
    return "!<" + tag + ">";
}

// Where a node lies, as the keys down to it ("registers.dac.ch0"): made into text only for a refusal, so
// that a walk through many aliased nodes copies no paths.
struct Where {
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
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

Result<void, MetadataError> check_tag(const YAML::Node &node, const Where &where) {
    const std::string &tag = node.Tag();
    // "?" and "!": untagged, plain or quoted.
    if (tag.empty() || tag == "?" || tag == "!") return {};
    const auto known = std::find_if(core_tags.begin(), core_tags.end(), [&](const CoreTag &core) {
        return tag.size() == core_prefix.size() + core.name.size() && tag.starts_with(core_prefix) &&
               tag.ends_with(core.name);
    });
    if (known == core_tags.end()) {
        return fail(refusal(where, "no YAML loader knows the tag `" + written_tag(tag) + "`"));
    }
    const Kind kind = node.IsSequence() ? Kind::Sequence : node.IsMap() ? Kind::Map : Kind::Scalar;
    if (known->kind != kind) {
        const std::string fits = std::string(kind_text(known->kind)) + ", not " + kind_text(kind).data();
        return fail(refusal(where, "the tag `" + written_tag(tag) + "` is for " + fits));
    }
    return {};
}

bool is_mapping_or_list_of_them(const YAML::Node &node) {
    if (node.IsMap()) return true;
    if (!node.IsSequence()) return false;
    return std::all_of(node.begin(), node.end(), [](const YAML::Node &item) { return item.IsMap(); });
}

Result<void, MetadataError> check_node(const YAML::Node &node, const Where &where);

// One entry of the mapping at `where`; its value lies at `where.key`.
Result<void, MetadataError> check_entry(const YAML::Node &key, const YAML::Node &value,
                                        const Where &where) {
    if (key.IsSequence() || key.IsMap()) {
        return fail(
            refusal(where, "a key that is a list or a mapping cannot be loaded; use a text or a number"));
    }
    if (auto tagged = check_tag(key, where); !tagged) return tagged;
    if (is_merge_key(key) && !is_mapping_or_list_of_them(value)) {
        return fail(refusal(where, "a merge key (`<<`) needs a mapping or a list of mappings"));
    }
    return check_node(value, Where{&where, key.IsScalar() ? std::string_view(key.Scalar()) : "~"});
}

// Every node below `node`; a node reached through several aliases is looked at each time, which the
// bound on expanded nodes keeps small.
Result<void, MetadataError> check_node(const YAML::Node &node, const Where &where) {
    if (auto tagged = check_tag(node, where); !tagged) return tagged;
    if (node.IsSequence()) {
        for (const auto &item : node) {
            if (auto checked = check_node(item, where); !checked) return checked;
        }
    } else if (node.IsMap()) {
        for (const auto &entry : node) {
            if (auto checked = check_entry(entry.first, entry.second, where); !checked) return checked;
        }
    }
    return {};
}

} // namespace

Result<void, MetadataError> check_storable(const Metadata &metadata) {
    const auto &extra = metadata.params.extra;
    for (auto entry = extra.begin(); entry != extra.end(); ++entry) {
        if (is_merge_key(entry->key)) {
            return fail(refusal("params", "merge keys (`<<`) are not read in params; write the keys out"));
        }
        if (entry->key.IsScalar()) {
            const std::string &name = entry->key.Scalar();
            const bool again = std::any_of(extra.begin(), entry, [&](const ExtraParam &earlier) {
                return earlier.key.IsScalar() && earlier.key.Scalar() == name;
            });
            if (again) return fail(refusal("params", "duplicate field `" + name + "`"));
        }
        if (auto checked = check_entry(entry->key, entry->value, Where{nullptr, "params"}); !checked) {
            return checked;
        }
    }
    return check_node(metadata.registers, Where{nullptr, "registers"});
}

} // namespace velk
