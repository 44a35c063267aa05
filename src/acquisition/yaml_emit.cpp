#include "acquisition/yaml_emit.hpp"
#include "common/utf8.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {
namespace {

// Whether the text holds a character that YAML readers refuse unescaped (controls, DEL, the C1 controls,
// U+FFFE and U+FFFF) or take as a line break inside quotes (U+0085, U+2028, U+2029): the emitter writes
// some of these as they are.
bool needs_escapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto character = first_utf8_character(text.substr(i));
        // Metadata text is well-formed; a stray byte needs no escape of its own.
        if (!character) {
            ++i;
            continue;
        }
        i += character->length;
        const std::uint32_t point = character->code;
        if (point == '\t' || point == '\n' || point == '\r') continue;
        if (point < 0x20 || (point >= 0x7F && point < 0xA0) || point == 0x2028 || point == 0x2029 ||
            point == 0xFFFE || point == 0xFFFF) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<NodePlace> NodePlace::of(const YAML::Node &node) {
    const int pos = node.Mark().pos;
    if (pos < 0) return std::nullopt;
    return NodePlace{pos, static_cast<int>(node.Type())};
}

std::size_t NodePlaceHash::operator()(const NodePlace &place) const {
    return std::hash<long long>()((static_cast<long long>(place.pos) << 3) | place.type);
}

bool NodesSeen::first_visit(const YAML::Node &node) {
    const auto place = NodePlace::of(node);
    return !place || seen_.insert(*place).second;
}

// How often each node is reached; a node's children are counted on its first visit only, so the
// walk is linear in the text whatever its aliases expand to.
void AsReadEmitter::count(const YAML::Node &node) {
    if (auto place = NodePlace::of(node); place && ++uses_[*place] > 1) return;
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
    if (auto place = NodePlace::of(node); place && uses_[*place] > 1) {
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
    if (is_untagged(tag)) return;
    const auto written = WrittenTag::of(tag);
    switch (written.form) {
    case WrittenTag::Form::Core: out_ << YAML::SecondaryTag(written.name); break;
    case WrittenTag::Form::Local: out_ << YAML::LocalTag(written.name); break;
    case WrittenTag::Form::Verbatim: out_ << YAML::VerbatimTag(written.name); break;
    }
}

WrittenTag WrittenTag::of(const std::string &tag) {
    if (tag.starts_with(core_tag_prefix)) return {Form::Core, tag.substr(core_tag_prefix.size())};
    if (tag.size() > 1 && tag[0] == '!' && tag.find('!', 1) == std::string::npos) return {Form::Local, tag.substr(1)};
    return {Form::Verbatim, tag};
}

std::string WrittenTag::text() const {
    std::string text = form == Form::Core ? "!!" : form == Form::Local ? "!" : "!<";
    text += name;
    if (form == Form::Verbatim) text += '>';
    return text;
}

} // namespace velk
