#pragma once
// The packager loop: takes the board's byte chunks off the data channel, cuts them into packages at the
// data format's stop words and sends the events to the storage worker and the answers to the answer
// worker. A model whose events arrive in fragments has its fragments joined first (joining_loop.hpp).
// The loop shares its controller's strand, and lets the controller in between turns.
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/log_span.hpp"
#include "common/log_throttle.hpp"
#include "workers/data_format.hpp"
#include "workers/event_bytes.hpp"
#include "workers/loop_handle.hpp"
#include "workers/pipeline_counters.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace velk {

// The packager loop on its own, for a caller that owns the channels: the default loop, or the
// fragment-joining loop of the models whose events arrive in fragments. Returns when the data channel
// is disconnected or `aborted` is seen set. What it drops is counted in `counters`.
boost::asio::awaitable<void>
run_packager_impl(PackagerConfig config, Receiver<ByteSlice> data_rx, Sender<EventBytes> events_tx, Sender<Bytes> answers_tx,
                  StopFlag aborted, std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>());

// Until a data format is set nothing can be cut: the board's bytes are let go as they come instead of
// piling up in memory, counted in `counters`. Returns when `aborted` is seen set or the data channel is
// disconnected.
boost::asio::awaitable<void> discard_unformatted_data(Receiver<ByteSlice> data_rx, StopFlag aborted,
                                                      std::shared_ptr<PipelineCounters> counters);

// What both loops do between cuts: let the controller in, and log the answers cut (throttled).
boost::asio::awaitable<void> yield_once();
void log_answers(const std::vector<Bytes> &answers, LogThrottle &throttle, const LogSpan &span);

} // namespace velk
