#pragma once
// What metadata must hold to be stored: the acquisition is read by other YAML loaders too (the Python
// reader loads the file with a safe loader), so nothing may be stored that such a loader cannot load, or
// would read otherwise than the decoder reads the parameters.
#include "acquisition/metadata.hpp"

namespace velk {

// Refuses, naming where it lies (`registers.dac`): a tag no safe loader knows or one that does not fit
// its node; a key that is a list or a mapping; a merge key whose value is no mapping or list of them; in
// `params`, a key given twice (the decoder reads the first, a loader the last) or a merge key (a loader
// reads the merged keys, the decoder does not).
Result<void, MetadataError> check_storable(const Metadata &metadata);

} // namespace velk
