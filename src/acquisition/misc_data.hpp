#pragma once
// Auxiliary files of an acquisition (calibrations and readout details), opaque bytes to this library.
#include "acquisition/metadata.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

#include <array>
#include <string_view>

namespace velk {

enum class MiscDataKind { ReadoutMetadata, PedestalsCalibration, TimingCalibration, Adc2mvCalibration };

constexpr std::array<MiscDataKind, 4> all_misc_data_kinds = {
    MiscDataKind::ReadoutMetadata, MiscDataKind::PedestalsCalibration, MiscDataKind::TimingCalibration,
    MiscDataKind::Adc2mvCalibration};

std::string_view misc_data_file_name(MiscDataKind kind);
// Exactly the four file names, case-sensitive; anything else is `InvalidFormat`.
Result<MiscDataKind, MetadataError> misc_data_kind_from_name(std::string_view name);

class MiscData {
  public:
    MiscData(Bytes bytes, MiscDataKind kind) : bytes_(std::move(bytes)), kind_(kind) {}
    MiscDataKind kind() const { return kind_; }
    const Bytes &bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    MiscDataKind kind_;
};

} // namespace velk
