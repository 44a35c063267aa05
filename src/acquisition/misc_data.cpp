/*
 * Turns an auxiliary file's kind into its file name and back, the reverse by searching the forward
 * mapping, so a kind missing from `all_misc_data_kinds` would have its name refused.
 */
#include "acquisition/misc_data.hpp"

namespace velk {

std::string_view misc_data_file_name(MiscDataKind kind) {
    switch (kind) {
    case MiscDataKind::ReadoutMetadata: return "readout_metadata";
    case MiscDataKind::PedestalsCalibration: return "pedestals_calibration";
    case MiscDataKind::TimingCalibration: return "timing_calibration";
    case MiscDataKind::Adc2mvCalibration: return "adc2mv_calibration";
    }
    // Each enumerator returns above.
    return "";
}

Result<MiscDataKind, MetadataError> misc_data_kind_from_name(std::string_view name) {
    for (auto kind : all_misc_data_kinds) {
        if (misc_data_file_name(kind) == name) return kind;
    }
    return fail(MetadataError(MetadataError::Kind::InvalidFormat));
}

} // namespace velk
