#include "workers/storage_worker.hpp"

#include "acquisition/acquisition.hpp"
#include "acquisition/acquisition_names.hpp"
#include "common/log_text.hpp"
#include "common/done_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

namespace velk {
namespace asio = boost::asio;

namespace {
constexpr const char *storage_request_failed = "storage worker request failed; the channels were dropped";
}

StorageWorker::StorageWorker(asio::any_io_executor executor, asio::thread_pool &blocking_pool, std::filesystem::path root,
                             Receiver<EventBytes> events_rx)
    : strand_(asio::make_strand(executor)), blocking_pool_(&blocking_pool), root_(std::move(root)),
      events_rx_(std::move(events_rx)),
      response_handler_(make_response_handler<StorageCommand, StorageReply>(executor)),
      running_stop_flag_(std::make_shared<std::shared_ptr<std::atomic<bool>>>()) {}

void StorageWorker::halt_loop_now() {
    if (auto flag = std::atomic_load(running_stop_flag_.get())) *flag = true;
}

asio::awaitable<void> StorageWorker::start() { co_await asio::co_spawn(strand_, run_controller(), asio::use_awaitable); }

asio::awaitable<void> StorageWorker::run_controller() {
    auto commands = response_handler_.command_receiver();
    std::optional<std::filesystem::path> output;
    std::shared_ptr<DoneSignal> loop_finished;
    // The running loop is told to stop and awaited: its chunk is finalised, and it takes no event that
    // arrives after the reply.
    auto stop_running_loop = [&]() -> asio::awaitable<void> {
        if (auto flag = std::atomic_load(running_stop_flag_.get())) *flag = true;
        if (loop_finished) co_await loop_finished->wait();
        loop_finished.reset();
    };

    while (auto command = co_await commands.receive()) {
        StorageReply reply = std::optional<std::string>{};
        bool stopping = false;
        if (auto *set = std::get_if<SetOutput>(&command->inner)) {
            if (set->name) {
                spdlog::debug("Changing output acquisition to: {}", quoted_loggable(*set->name));
                // A refused change leaves the running recording and its waiting events alone.
                auto opened = open_in_root(root_, *set->name);
                if (!opened) {
                    spdlog::error("Could not open acquisition for writing: {}", opened.error().debug());
                    reply = fail(StorageWorkerError::InvalidPath);
                } else {
                    output = opened->path();
                    co_await stop_running_loop();
                    (void)events_rx_.drain();
                    auto flag = std::make_shared<std::atomic<bool>>(false);
                    std::atomic_store(running_stop_flag_.get(), flag);
                    loop_finished = std::make_shared<DoneSignal>(strand_);
                    asio::post(*blocking_pool_, [acquisition = std::move(opened).value(), events = events_rx_, flag,
                                                 finished = loop_finished] {
                        run_storager_impl(acquisition, events, *flag);
                        finished->notify();
                    });
                }
            } else {
                spdlog::debug("Stopping acquisition output");
                co_await stop_running_loop();
                output.reset();
            }
        } else if (std::holds_alternative<GetOutput>(command->inner)) {
            if (output) reply = std::optional<std::string>(output->filename().string());
        } else {
            spdlog::debug("Stopping storage worker");
            co_await stop_running_loop();
            stopping = true;
        }
        response_handler_.respond({command->id, std::move(reply)});
        if (stopping) break;
    }
}

asio::awaitable<std::optional<StorageReply>> StorageWorker::request(StorageCommand &&command) {
    return response_handler_.request(std::move(command));
}

asio::awaitable<Result<void, RequestFailed>> StorageWorker::stop() {
    StorageCommand command{StorageStop{}};
    if (!co_await request(std::move(command))) co_return fail(RequestFailed{storage_request_failed});
    co_return Result<void, RequestFailed>{};
}

asio::awaitable<Result<std::optional<std::string>, RequestFailed>> StorageWorker::output() {
    StorageCommand command{GetOutput{}};
    auto reply = co_await request(std::move(command));
    if (!reply) co_return fail(RequestFailed{storage_request_failed});
    co_return std::move(reply->value());
}

asio::awaitable<Result<Result<void, StorageWorkerError>, RequestFailed>>
StorageWorker::set_output(const std::optional<std::string> &name) {
    StorageCommand command{SetOutput{name}};
    auto reply = co_await request(std::move(command));
    if (!reply) co_return fail(RequestFailed{storage_request_failed});
    if (!*reply) co_return Result<void, StorageWorkerError>(fail(reply->error()));
    co_return Result<void, StorageWorkerError>{};
}

} // namespace velk
