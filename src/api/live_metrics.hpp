#pragma once
// The metrics in Prometheus's text exposition format, read from the workers' counters and the live
// monitor without asking any worker.
#include "live/live_monitor.hpp"
#include "workers/workers.hpp"

#include <string>

namespace velk {

std::string prometheus_metrics(Workers &workers, const LiveMonitor &monitor);

} // namespace velk
