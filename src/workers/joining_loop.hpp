#pragma once
// The packager loop of a model whose events arrive in fragments: each fragment is cut from the stream as
// a package of its own and handed to the model's joiner, and an event leaves when the joiner finishes it.
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/log_span.hpp"
#include "parsing/fragment_joiner.hpp"
#include "workers/data_format.hpp"
#include "workers/event_bytes.hpp"
#include "workers/loop_handle.hpp"
#include "workers/pipeline_counters.hpp"

#include <boost/asio/awaitable.hpp>

namespace velk {

// An event leaves when the joiner finishes it, and the joiner's quiet period after its last fragment
// whether or not more data comes. Returns when the data channel is disconnected (the event under
// construction then leaves as it is) or `aborted` is seen set.
boost::asio::awaitable<void> packager_loop_joining_fragments(FragmentJoiner &joiner, const PackagerConfig &config,
                                                             Receiver<ByteSlice> &data_rx, const Sender<EventBytes> &events_tx,
                                                             const Sender<Bytes> &answers_tx, const StopFlag &aborted,
                                                             const LogSpan &span, PipelineCounters &counters);

} // namespace velk
