#pragma once
// What each board model does, in one table: its exact name, how the packager joins its event fragments
// (for the models that send them), what timing its events carry, and which decoder (with which typed
// parameters) reads it. Each model's file makes its row (model_rows.hpp).
#include "common/result.hpp"
#include "parsing/board_params.hpp"
#include "parsing/decoders.hpp"
#include "parsing/event_slots.hpp"
#include "parsing/fragment_joiner.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk {

enum class BoardModel { Brevanv3, Tiskv3, Pelmv2, Pelmix, Sarnelv1, Dovrel };

enum class EventTiming {
    None,
    PerEvent,  // one value for the whole event
    PerWindow, // one value per stored window, per channel
};

struct ModelTraits {
    std::string_view name;
    BoardModel model;
    FragmentJoinerFactory joiner; // for events that arrive in numbered fragments; none for the others
    EventTiming timing;
    DecoderParams (*params)(const BoardGeometry &geometry, ExtraValues extra);
    Result<void, ParsingError> (*decode)(RawEvent raw, const DecoderParams &params, DecodedEvent &event);
    // Decodes an event of `shape` into `slots` when it is of the form the slot decoder knows, exactly as
    // `decode` then `Corrections`-free stacking would; false otherwise (see event_slots.hpp). None for
    // models without one.
    bool (*decode_slots)(RawEvent raw, const DecoderParams &params, const SlotShape &shape, const EventSlots &slots);
};

// Exact, case-sensitive; nothing for a model no decoder knows.
const ModelTraits *find_model(std::string_view name);
// Every model a decoder knows, in table order.
std::span<const ModelTraits> supported_models();
// Their names in table order, as a message gives them: "brevanv3, tiskv3, ...".
std::string supported_model_names();
// What a message says of a model no decoder knows: the name read and the supported ones.
std::string unsupported_model_text(std::string_view name);
std::optional<BoardModel> board_model_from_name(std::string_view name);
// False for a model no decoder knows.
bool joins_fragments(std::string_view name);
// The model's joiner for events of at most `max_event_size` bytes; none for a model that sends whole events.
std::unique_ptr<FragmentJoiner> fragment_joiner(std::string_view name, std::size_t max_event_size);

// An acquisition's decoding, fixed once: the model's traits and its typed parameters.
struct BoardParams {
    const ModelTraits *traits;
    BoardGeometry geometry;
    DecoderParams decoder;
};

// `UnsupportedModel` for a model no decoder knows.
Result<BoardParams, ParsingError> board_params(std::string_view model, const BoardGeometry &geometry,
                                               ExtraValues extra);

Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const BoardParams &params);
// Decodes into `event`, reusing the memory of its lists, as the decoders do (see decoders.hpp).
Result<void, ParsingError> decode_event_into(RawEvent raw, const BoardParams &params, DecodedEvent &event);

} // namespace velk
