#pragma once
// The acquisition's "metadata.yml": the board parameters and the register settings, both kept in the
// order the client gave them.
#include "common/error.hpp"
#include "common/result.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// The detail of `SerializationError` is the YAML reader's message.
enum class MetadataErrorKind { InvalidFormat, SerializationError };

constexpr std::string_view display(MetadataErrorKind kind) {
    return kind == MetadataErrorKind::InvalidFormat ? "invalid metadata format" : "failed to serialized";
}
constexpr std::string_view debug_name(MetadataErrorKind kind) {
    return kind == MetadataErrorKind::InvalidFormat ? "InvalidFormat" : "SerializationError";
}

using MetadataError = Error<MetadataErrorKind>;

struct ExtraParam {
    YAML::Node key;
    YAML::Node value;
};

struct Params {
    std::string model;
    std::uint64_t channels = 0;
    std::uint64_t windows = 0;
    std::uint64_t samples = 0;
    std::vector<ExtraParam> extra; // every further key of `params`, in stored order

    // The extra value stored under `key`, if any.
    const YAML::Node *find_extra(std::string_view key) const;
};

struct Metadata {
    Params params;
    YAML::Node registers; // a mapping, kept in its order

    // One YAML document, within the node budget of `check_metadata_yaml_bounds`.
    static Result<Metadata, MetadataError> try_from(std::string_view text);
    // YAML text: `params` (model, channels, windows, samples, then the extra keys), then `registers`.
    std::optional<std::string> to_yaml() const;
};

// Refuses a text whose first YAML document reads but which holds further documents, or whose nodes,
// counted with aliases expanded, pass a budget far above any real metadata. A text whose first document
// does not read passes: a caller that hands the text to another YAML reader lets that reader report it.
Result<void, MetadataError> check_metadata_yaml_bounds(std::string_view text);

// Reads a plain YAML scalar as an unsigned 64-bit integer (decimal, 0x, 0o or 0b); nothing otherwise.
std::optional<std::uint64_t> yaml_unsigned(const YAML::Node &node);

} // namespace velk
