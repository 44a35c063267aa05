#include "acquisition/yaml_emit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {
namespace {

std::optional<AsReadEmitter::Place> place_of(const YAML::Node &node) {
    const int pos = node.Mark().pos;
    if (pos < 0) return std::nullopt;
    return AsReadEmitter::Place{pos, static_cast<int>(node.Type())};
}

// Whether the text holds a character that YAML readers refuse unescaped (controls, DEL, the C1 controls,
// U+FFFE and U+FFFF) or take as a line break inside quotes (U+0085, U+2028, U+2029): the emitter writes
// some of these as they are.
bool needs_escapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        std::uint32_t point = length == 1 ? byte : byte & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        if (point == '\t' || point == '\n' || point == '\r') continue;
        if (point < 0x20 || (point >= 0x7F && point < 0xA0) || point == 0x2028 || point == 0x2029 ||
            point == 0xFFFE || point == 0xFFFF) {
            return true;
        }
    }
    return false;
}

} // namespace

std::size_t AsReadEmitter::PlaceHash::operator()(const Place &place) const {
    return std::hash<long long>()((static_cast<long long>(place.pos) << 3) | place.type);
}

// How often each node is reached; a node's children are counted on its first visit only, so the
// walk is linear in the text whatever its aliases expand to.
void AsReadEmitter::count(const YAML::Node &node) {
    if (auto place = place_of(node); place && ++uses_[*place] > 1) return;
    if (node.IsSequence()) {
        for (const auto &item : node) count(item);
    } else if (node.IsMap()) {
        for (const auto &entry : node) {
            count(entry.first);
            count(entry.second);
        }
    }
}

void AsReadEmitter::emit(const YAML::Node &node) {
    if (auto place = place_of(node); place && uses_[*place] > 1) {
        auto [anchor, first] = anchors_.try_emplace(*place, anchors_.size() + 1);
        if (!first) {
            out_ << YAML::Alias(std::to_string(anchor->second));
            return;
        }
        out_ << YAML::Anchor(std::to_string(anchor->second));
    }
    emit_tag(node.Tag());
    switch (node.Type()) {
    case YAML::NodeType::Sequence:
        if (node.Style() == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
        out_ << YAML::BeginSeq;
        for (const auto &item : node) emit(item);
        out_ << YAML::EndSeq;
        break;
    case YAML::NodeType::Map:
        if (node.Style() == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
        out_ << YAML::BeginMap;
        for (const auto &entry : node) {
            out_ << YAML::Key;
            emit(entry.first);
            out_ << YAML::Value;
            emit(entry.second);
        }
        out_ << YAML::EndMap;
        break;
    case YAML::NodeType::Scalar:
        // The non-specific tag "!" marks a quoted scalar: it is text whatever it looks like. A text with
        // characters that must be escaped is written with every character past ASCII escaped, the only
        // way the emitter escapes DEL and the line separators.
        if (needs_escapes(node.Scalar())) {
            out_ << YAML::EscapeNonAscii << YAML::DoubleQuoted;
        } else if (node.Tag() == "!") {
            out_ << YAML::DoubleQuoted;
        }
        out_ << node.Scalar();
        break;
    default:
        out_ << YAML::Null;
        break;
    }
}

void AsReadEmitter::emit_tag(const std::string &tag) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    constexpr std::string_view core = "tag:yaml.org,2002:";
    if (tag.starts_with(core)) {
        out_ << YAML::SecondaryTag(std::string(tag.substr(core.size())));
    } else if (tag.size() > 1 && tag[0] == '!' && tag.find('!', 1) == std::string::npos) {
        out_ << YAML::LocalTag(tag.substr(1));
    } else {
        out_ << YAML::VerbatimTag(tag);
    }
}

} // namespace velk
