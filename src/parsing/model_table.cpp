// The table of board models, in the order messages list them. Each row is defined by its model's file:
// a new model is its file and its name here.
#include "parsing/board_model.hpp"

#include <array>

namespace velk {

extern const ModelRow brevanv3_row, tiskv3_row, pelmv2_row, pelmix_pelm_row, pelmix_tisk_row, sarnelv1_row, dovrel_row;

namespace {

// Addresses only: the table is complete before any code runs, whatever the order files are initialised in.
constexpr std::array table{&brevanv3_row,    &tiskv3_row,   &pelmv2_row, &pelmix_pelm_row,
                           &pelmix_tisk_row, &sarnelv1_row, &dovrel_row};

} // namespace

std::span<const ModelRow *const> supported_models() { return table; }

} // namespace velk
