#pragma once
// Writes YAML nodes so that any YAML reader reads back what was read.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <unordered_map>

namespace velk {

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

    // Where a node read from text starts, and what it is: an alias reads as the very node it refers
    // to, so it has the same place. Nodes made in memory have no place and are never shared here.
    struct Place {
        int pos;
        int type;
        bool operator==(const Place &) const = default;
    };
    struct PlaceHash {
        std::size_t operator()(const Place &place) const;
    };

  private:
    void emit_tag(const std::string &tag);

    YAML::Emitter &out_;
    std::unordered_map<Place, int, PlaceHash> uses_;
    std::unordered_map<Place, std::size_t, PlaceHash> anchors_;
};

} // namespace velk
