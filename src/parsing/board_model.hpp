#pragma once
// What a board model is to the rest of the system: one row, made by the model's own file (model_row.hpp)
// and listed in the table (model_table.cpp). A row holds the model's exact name, how the packager joins
// its event fragments (for the models that send them), what timing its events carry, and its decoders
// with the typed parameters they read, whose type only the model's file knows.
#include "common/result.hpp"
#include "parsing/board_params.hpp"
#include "parsing/event_slots.hpp"
#include "parsing/events.hpp"
#include "parsing/fragment_joiner.hpp"
#include "parsing/parsing_error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velk {

using RawEvent = std::span<const std::uint8_t>;

enum class EventTiming {
    None,
    PerEvent,  // one value for the whole event
    PerWindow, // one value per stored window, per channel
};

// A model's typed parameters, made once per acquisition by its row and read by its row's decoders.
class ModelParams {
  public:
    ModelParams() = default;
    template <class Typed> static ModelParams of(Typed typed) {
        ModelParams params;
        params.typed_ = std::make_shared<const Typed>(std::move(typed));
        return params;
    }
    // The parameters as the row that made them reads them: `Typed` is the type they were made of.
    template <class Typed> const Typed &as() const { return *static_cast<const Typed *>(typed_.get()); }

  private:
    std::shared_ptr<const void> typed_;
};

struct ModelRow {
    std::string_view name;
    EventTiming timing;
    FragmentJoinerFactory joiner; // for events that arrive in numbered fragments; none for the others
    // The model's typed parameters: the geometry and the further parameters, the others at its defaults.
    ModelParams (*params)(const BoardGeometry &geometry, ExtraValues extra);
    // Decodes into `event`, reusing the memory of its lists; after a failure the event holds a partial
    // decode, to be discarded. Reads nothing outside `raw`, whatever its bytes and parameters.
    Result<void, ParsingError> (*decode)(RawEvent raw, const ModelParams &params, DecodedEvent &event);
    // Decodes an event of `shape` into `slots` when it is of the form the slot decoder knows, exactly as
    // `decode` then stacking would; false otherwise (see event_slots.hpp). None for models without one.
    bool (*decode_slots)(RawEvent raw, const ModelParams &params, const SlotShape &shape, const EventSlots &slots);
};

// Every model a decoder knows, in table order.
std::span<const ModelRow *const> supported_models();
// Exact, case-sensitive; nothing for a model no decoder knows.
const ModelRow *find_model(std::string_view name);
// Their names in table order, as a message gives them: "brevanv3, tiskv3, ...".
std::string supported_model_names();
// What a message says of a model no decoder knows: the name read and the supported ones.
std::string unsupported_model_text(std::string_view name);
// The model's joiner for events of at most `max_event_size` bytes; none for a model that sends whole
// events or that no decoder knows.
std::unique_ptr<FragmentJoiner> fragment_joiner(std::string_view name, std::size_t max_event_size);

// An acquisition's decoding, fixed once: the model's row and its typed parameters.
struct BoardParams {
    const ModelRow *model;
    BoardGeometry geometry;
    ModelParams decoder;
};

BoardParams board_params(const ModelRow &model, const BoardGeometry &geometry, ExtraValues extra);
// `UnsupportedModel` for a model no decoder knows.
Result<BoardParams, ParsingError> board_params(std::string_view model, const BoardGeometry &geometry,
                                               ExtraValues extra);

Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const BoardParams &params);
// Decodes into `event`, reusing the memory of its lists, as the row's decoder does.
Result<void, ParsingError> decode_event_into(RawEvent raw, const BoardParams &params, DecodedEvent &event);

} // namespace velk
