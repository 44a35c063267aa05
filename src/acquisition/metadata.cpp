#include "acquisition/metadata.hpp"

#include <charconv>

namespace velk {
namespace {

MetadataError serialization_error(std::string detail) {
    return {MetadataError::Kind::SerializationError, std::move(detail)};
}

bool is_plain_scalar(const YAML::Node &node) { return node.IsScalar() && node.Tag() != "!"; }

Result<Params, MetadataError> parse_params(const YAML::Node &node) {
    if (!node.IsMap()) return fail(serialization_error("params: expected a mapping"));
    Params params;
    bool seen[4] = {false, false, false, false};
    static constexpr std::string_view fixed[4] = {"model", "channels", "windows", "samples"};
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
            params.extra.push_back({key, entry.second});
            continue;
        }
        if (seen[field]) return fail(serialization_error("params: duplicate field `" + key.Scalar() + "`"));
        seen[field] = true;
        if (field == 0) {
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
    for (int i = 0; i < 4; ++i) {
        if (!seen[i]) return fail(serialization_error("params: missing field `" + std::string(fixed[i]) + "`"));
    }
    return params;
}

} // namespace

std::optional<std::uint64_t> yaml_unsigned(const YAML::Node &node) {
    if (!is_plain_scalar(node)) return std::nullopt;
    std::string_view text = node.Scalar();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
        base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const YAML::Node *Params::find_extra(std::string_view key) const {
    for (const auto &entry : extra) {
        if (entry.key.IsScalar() && entry.key.Scalar() == key) return &entry.value;
    }
    return nullptr;
}

Result<Metadata, MetadataError> Metadata::try_from(std::string_view text) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception &error) {
        return fail(serialization_error(error.what()));
    }
    if (!root.IsMap()) return fail(serialization_error("expected a mapping with `params` and `registers`"));
    std::optional<YAML::Node> params_node, registers_node;
    for (const auto &entry : root) {
        if (!entry.first.IsScalar()) continue;
        const std::string &key = entry.first.Scalar();
        if (key == "params" || key == "registers") {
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
        out << YAML::BeginMap << YAML::Key << "params" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "model" << YAML::Value << params.model;
        out << YAML::Key << "channels" << YAML::Value << params.channels;
        out << YAML::Key << "windows" << YAML::Value << params.windows;
        out << YAML::Key << "samples" << YAML::Value << params.samples;
        for (const auto &entry : params.extra) out << YAML::Key << entry.key << YAML::Value << entry.value;
        out << YAML::EndMap;
        out << YAML::Key << "registers" << YAML::Value;
        if (registers.IsDefined() && !registers.IsNull()) {
            out << registers;
        } else {
            out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        }
        out << YAML::EndMap;
        if (!out.good()) return std::nullopt;
        return std::string(out.c_str()) + "\n";
    } catch (const YAML::Exception &) {
        return std::nullopt;
    }
}

} // namespace velk
