#pragma once
// Writes YAML nodes so that any YAML reader reads back what was read.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace velk {

// A node written without a tag, plain ("?") or quoted ("!"), or made in memory ("").
constexpr bool is_untagged(std::string_view tag) { return tag.empty() || tag == "?" || tag == "!"; }

inline constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";
// `tag` is the core schema's tag `name` ("merge" for "tag:yaml.org,2002:merge").
constexpr bool is_core_tag(std::string_view tag, std::string_view name) {
    return tag.size() == core_tag_prefix.size() + name.size() && tag.starts_with(core_tag_prefix) &&
           tag.ends_with(name);
}

// A tag as a YAML reader gives it, and how it is written in YAML text: a tag of the core schema
// ("tag:yaml.org,2002:str") as "!!str", a local one ("!mine") as it is, any other as "!<...>".
struct WrittenTag {
    enum class Form { Core, Local, Verbatim } form;
    std::string name; // the suffix after "!!", after "!", or inside "!<...>"

    static WrittenTag of(const std::string &tag);
    std::string text() const;
};

// Where a node read from text starts, and what it is: an alias reads as the very node it refers to, so
// it has the same place. Nodes made in memory have no place.
struct NodePlace {
    int pos;
    int type;
    bool operator==(const NodePlace &) const = default;
    static std::optional<NodePlace> of(const YAML::Node &node);
};
struct NodePlaceHash {
    std::size_t operator()(const NodePlace &place) const;
};

// The nodes of a document a walk has visited: a walk that goes below a node only on its first visit
// takes time linear in the text, however far its aliases would expand.
class NodesSeen {
  public:
    // True the first time `node` is given, and for every node made in memory.
    bool first_visit(const YAML::Node &node);

  private:
    std::unordered_set<NodePlace, NodePlaceHash> seen_;
};

// Emits nodes keeping what the emitter's own output of a node drops: a quoted scalar stays quoted (so
// "0x10" or 'true' read back as text, not as a number or a flag), explicit tags stay, and a node that was
// read through aliases is written once under an anchor and referred to by alias, so the text does not
// grow with the aliases' expansion. Every node of the document is counted before the first is emitted,
// so anchors are unique in the text and an alias always follows its anchor.
class AsReadEmitter {
  public:
    explicit AsReadEmitter(YAML::Emitter &out) : out_(out) {}
    void count(const YAML::Node &node);
    void emit(const YAML::Node &node);


  private:
    void emit_tag(const std::string &tag);

    YAML::Emitter &out_;
    std::unordered_map<NodePlace, int, NodePlaceHash> uses_;
    std::unordered_map<NodePlace, std::size_t, NodePlaceHash> anchors_;
};

} // namespace velk
