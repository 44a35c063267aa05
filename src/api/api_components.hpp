#pragma once
// The schemas of the API document's components, by name.
#include <boost/json/object.hpp>

namespace velk {

const boost::json::object &api_components();

} // namespace velk
