// Routes that create, list, describe, move and delete acquisitions, choose the output acquisition and
// serve stored events and misc data. File work runs on the pool for blocking work.
#include "acquisition/acquisition.hpp"
#include "acquisition/acquisition_names.hpp"
#include "acquisition/list_acquisitions_async.hpp"
#include "acquisition/staging.hpp"
#include "acquisition/storable_metadata.hpp"
#include "common/utf8.hpp"
#include "parsing/board_model.hpp"
#include "http/extractors.hpp"
#include "api/queries.hpp"
#include "api/error_responses.hpp"
#include "http/responses.hpp"
#include "api/routes.hpp"
#include "api/server_status.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace velk {
namespace json = boost::json;

namespace {

// The acquisition `name` directly inside the root; a name that breaks the name rule or designates no
// acquisition (or leads out of the root) is `NoSuchAcquisition`.
Result<Acquisition, RequestError> open_acquisition(const ServerState &state, const std::string &name) {
    // Which error the open gave is dropped here, so the client gets the same answer for a badly
    // formed name as for one that names no acquisition.
    return open_in_root(state.root, name).transform_error([](const AcquisitionError &) { return RequestError::NoSuchAcquisition; });
}

// Used where the worker is asked for its output or told to set one. Each error other than
// `InvalidPath` becomes a timeout here, which is why the clearing step in `delete_acquisition`
// does its own mapping instead of calling this.
RequestError storage_failure(StorageWorkerError error) {
    return error == StorageWorkerError::InvalidPath ? RequestError::NoSuchAcquisition : RequestError::ResponseTimeout;
}

// `InvalidPath` means something else here than in `storage_failure`: it becomes
// `InvalidAcquisitionName`, while there it becomes `NoSuchAcquisition`. A refused move is the
// client's to mend, so it is `InvalidArguments`; a failed one is reported as `Unknown`.
RequestError move_failure(StorageWorkerError error) {
    // The switch has no default, so a compiler that checks enum switches can point out a
    // `StorageWorkerError` added later. `MoveFailed` leaves the switch and shares the return below
    // it.
    switch (error) {
    case StorageWorkerError::InvalidPath: return RequestError::InvalidAcquisitionName;
    case StorageWorkerError::MoveRefused: return RequestError::InvalidArguments;
    case StorageWorkerError::NotResponding: return RequestError::ResponseTimeout;
    case StorageWorkerError::MoveFailed: break;
    }
    return RequestError::Unknown;
}

// Names on the file system may be any bytes; JSON text must be UTF-8.
std::string listed_name(const std::filesystem::path &path) { return to_valid_utf8(path.filename().native()); }

// Puts the item `key` into `out` when it was asked for: what `read` gives, or false when it cannot be
// read; null when it was not asked for.
template <class Read> bool put_detail(json::object &out, const char *key, bool asked, Read read) {
    // The null goes in first, so the key is present whether or not the item was asked for. A
    // Boost.JSON object keeps its insertion order, so the order of the `put_detail` calls is the
    // order of the keys in the answer.
    out[key] = nullptr;
    if (!asked) return true;
    // `read` runs only for an item that was asked for, so a request for `len` alone does not also
    // load the metadata or add up sizes.
    auto value = read();
    // This tests the wrapper around the value, not the value itself: an acquisition with 0 events
    // gives a `len` of 0 and not a failure. On false the key stays null, and the caller must drop
    // the whole object, or a failed read would look like an item nobody asked for.
    if (!value) return false;
    out[key] = *value;
    return true;
}

// The requested details of one acquisition; every key is present, null unless asked for.
std::optional<json::object> details(const Acquisition &acquisition, const AcquisitionShowAllParams &flags) {
    // `show` and `show_all` both build their answers here. The six keys written below are the ones
    // the `AcquisitionDetails` schema lists as required, so a key added or renamed here has to
    // change there and in `detail_flags` too.
    json::object out;
    // Both branches are spelled as `json::value` because the conditional operator needs one common
    // type for the string and the null.
    out["path"] = flags.path ? json::value(acquisition.path().string()) : json::value(nullptr);
    // The `&&` stops at the first failed read, so after a failure `len` may be missing from `out`.
    // That does no harm only because the return below discards the unfinished object.
    const bool read = put_detail(out, "metadata", flags.metadata, [&] { return acquisition.metadata_str(); }) &&
                      put_detail(out, "len", flags.len, [&] { return acquisition.len(); });
    if (!read) return std::nullopt;
    // The chunk count comes as a plain value with no failure to test, so it does not go through
    // `put_detail`. It stands between the two groups to keep the keys in the order of the schema.
    out["chunk_count"] = flags.chunk_count ? json::value(acquisition.chunk_count()) : json::value(nullptr);
    // The two sizes can differ, and each has its own flag: one is the sum of the files' lengths,
    // the other the blocks they take on disk. Either can fail to be read, and then no partial
    // object is returned.
    const bool sized = put_detail(out, "total_size", flags.total_size, [&] { return acquisition.total_size(); }) &&
                       put_detail(out, "allocated_size", flags.allocated_size, [&] { return acquisition.allocated_size(); });
    if (!sized) return std::nullopt;
    return out;
}

// Wraps one specific problem in the text a client sees as the error's detail. With the problem
// "params.model: P" the detail reads "metadata: params.model: P; metadata is YAML with ...", so
// the reader gets both the fault and the expected form. Callers pass the problem without the
// "metadata: " prefix, which is added here.
RouteFailure metadata_refusal(std::string problem) {
    return {RequestError::InvalidArguments,
            "metadata: " + problem +
                "; metadata is YAML with `params` (model, then channels, windows and samples as unsigned integers,"
                " then any further keys) and `registers` (a mapping)"};
}

// The query and the shape of the JSON body are checked at once, since that is cheap. The parsing
// of the YAML, the checks that depend on it and the creation of the directory then run as one job
// on the pool. Nothing is written to disk until all the checks have passed.
Route create_acquisition(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<AcquisitionName>(request);
    // A failed `read_query` already holds the response to send, so it is returned as it is,
    // without `error_response`. The other handlers treat their queries the same way.
    if (!query) co_return std::move(query).error();
    const std::string &name = query->name;
    auto body = json_object_body(request);
    if (!body) co_return std::move(body).error();
    // This is a pointer into `body`, and `metadata_text` below is a view of the same string.
    // `body` therefore has to stay unmoved and alive until the pool job has finished.
    const auto *text = body->if_contains("metadata");
    if (!text) co_return json_shape_rejection("missing field `metadata`");
    // The kind has to be tested before `as_string`, which throws when the value is not a string.
    if (!text->is_string()) co_return json_shape_rejection("metadata: invalid type: expected a string");

    // The YAML text may be megabytes: parsing it is work for the pool, not for the runtime's threads.
    const std::string_view metadata_text = text->as_string();
    // The lambda captures by reference, which works because the coroutine frame holds
    // `metadata_text`, `name` and the rest while this handler waits for the job. If the job were
    // started without being awaited, those references could dangle.
    auto created = co_await run_blocking(*state.blocking_pool, [&]() -> Result<void, RouteFailure> {
        // The checks go from the text to its meaning: first that it parses as metadata, then that
        // it can be stored, then that its model is known. Each failure carries its own detail, and
        // the first one found is the one the client sees.
        auto metadata = Metadata::try_from(metadata_text);
        if (!metadata) return fail(metadata_refusal(metadata.error().detail));
        // Metadata that parses may still not be storable, so this is a separate check on the
        // parsed value rather than on the text.
        auto storable = check_storable(*metadata);
        if (!storable) return fail(metadata_refusal(storable.error().detail));
        // A run whose model no decoder knows could never be read back.
        if (!find_model(metadata->params.model)) {
            // The problem names the key as a path, `params.model`, so that the client can find it
            // in the YAML; the rest of the text comes from `unsupported_model_text`.
            return fail(metadata_refusal("params.model: " + unsupported_model_text(metadata->params.model)));
        }
        // This has to come before the path is joined below: `operator/` on paths drops the left
        // side when the right one is absolute, so a name such as "/tmp/x" would replace the root
        // instead of going under it. As it comes after the metadata checks, a request that is
        // wrong in both ways hears about the metadata first.
        if (!is_acceptable_new_name(name)) return fail(RequestError::InvalidAcquisitionName);
        auto made = Acquisition::create(state.root / name, *metadata);
        if (made) return {};
        // Two kinds are the client's to mend and get their own errors: a name that gives no valid
        // path, and a name already taken. Whatever else goes wrong during creation is answered as
        // `Unknown`.
        const auto kind = made.error().kind;
        if (kind == AcquisitionError::Kind::InvalidPath) return fail(RequestError::InvalidAcquisitionName);
        if (kind == AcquisitionError::Kind::AlreadyExists) return fail(RequestError::AlreadyExists);
        return fail(RequestError::Unknown);
    });
    // The error is a `RouteFailure`, so a refusal of the metadata takes its detail text along,
    // while the plain `RequestError` cases above have none.
    if (!created) co_return error_response(span, created.error());
    co_return null_response();
}

// Works in four steps whose order matters: check the name, check on disk where it leads, let go of
// the output if it is this acquisition, and only then remove the directory. A refusal in the first
// two steps leaves both the recording and the files as they were.
Route delete_acquisition(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<AcquisitionName>(request);
    if (!query) co_return std::move(query).error();
    const auto name = &query->name;
    // The name rule comes first: "." or ".." would otherwise resolve to the root or above it.
    if (!is_single_path_component(*name)) co_return error_response(span, RequestError::InvalidAcquisitionName);

    // The outcomes are kept apart because they get different answers. A root that cannot be
    // resolved is the server's trouble and becomes `Unknown`; the other two concern the name the
    // client sent.
    enum class Found { Yes, RootMissing, NameMissing, NotInside };
    auto found = co_await run_blocking(*state.blocking_pool, [&] {
        // With an `error_code` the filesystem calls report failure here instead of throwing out of
        // the pool job.
        std::error_code error;
        // `canonical` resolves symbolic links and fails when the path does not exist. Both sides
        // must be canonical to be compared: if the root "/data" is a link to "/mnt/disk", the
        // target "/mnt/disk/run1" would not look as if it were inside "/data".
        const auto root = std::filesystem::canonical(state.root, error);
        if (error) return Found::RootMissing;
        // A link inside the root is followed too, so what is compared below is the place it leads
        // to and not the place where the link lies.
        const auto target = std::filesystem::canonical(state.root / *name, error);
        if (error) return Found::NameMissing;
        // With the root "/data", the target "/data/run1" gives "run1", "/data" itself gives "."
        // and "/srv/x" gives "../srv/x". The comparison is purely on the text of the paths, which
        // is enough because both are already canonical.
        const auto relative = target.lexically_relative(root);
        // An empty result means that no relative path exists. That test has to come first, because
        // `begin()` of an empty path must not be dereferenced. "." is refused because it is the
        // root itself, and a leading ".." because the target lies outside.
        const bool inside = !relative.empty() && relative != "." && *relative.begin() != "..";
        // A plain file in the root is answered like a target outside it. If `is_directory` meets
        // an error it gives false, so that case is refused as well.
        return inside && std::filesystem::is_directory(target, error) ? Found::Yes : Found::NotInside;
    });
    if (found == Found::RootMissing) co_return error_response(span, RequestError::Unknown);
    if (found == Found::NameMissing) co_return error_response(span, RequestError::InvalidAcquisitionName);
    if (found == Found::NotInside) co_return error_response(span, RequestError::NoSuchAcquisition);

    // From here on the storage worker is involved. It holds the output, so it has to be asked
    // whether this acquisition is the one being recorded into.
    auto &storage = state.workers->storage_worker();
    auto output = co_await storage.output();
    if (!output) co_return error_response(span, storage_failure(output.error()));
    // `*output` is an optional name, and an empty optional compares unequal to any string. With no
    // output set, the clearing is therefore skipped.
    if (*output == *name) {
        // The output has to be cleared before the directory is renamed away, or the worker would
        // still have as its output an acquisition that is being removed. If the clearing fails,
        // the handler returns and the files stay.
        auto cleared = co_await storage.set_output(std::nullopt);
        if (!cleared) co_return error_response(span, cleared.error() == StorageWorkerError::NotResponding
                                                             ? RequestError::ResponseTimeout
                                                             : RequestError::Unknown);
    }
    // Renamed away first: a crash during the removal leaves a hidden leftover, never half an acquisition
    // under its name.
    auto removed = co_await run_blocking(*state.blocking_pool, [&] { return remove_directory_staged(state.root / *name); });
    // Success is answered only after the removal has finished on the pool. A failure here comes
    // after the output was cleared, so recording into this acquisition has already stopped even
    // though the answer is an error.
    co_return removed ? null_response() : error_response(span, RequestError::Unknown);
}

// One route both starts and stops recording: a `name` makes that acquisition the output, and a
// request without one clears it. The handler only gathers the run's details; the storage worker
// makes the change.
Route set_output(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<OutputAcquisition>(request);
    if (!query) co_return std::move(query).error();
    // The operator and the comment fall back to empty text when absent, while the three limits are
    // handed on as the query holds them. `run_context` is read here, before the worker is asked,
    // so the run's details describe the workers as they were when the request came.
    RunDetails run{query->operator_name.value_or(""), query->comment.value_or(""), run_context(*state.workers),
                   {query->max_events, query->max_bytes, query->max_seconds, query->rollover}};
    // `query->name` is passed on as an optional, and an empty one is what clears the output, just
    // as `std::nullopt` does in `delete_acquisition`. `run` is moved and must not be used after
    // this line.
    auto outcome = co_await state.workers->storage_worker().set_output(query->name, std::move(run));
    if (!outcome) co_return error_response(span, storage_failure(outcome.error()));
    co_return null_response();
}

// Takes no parameters, so the request is left unnamed, and the only failure it has to answer is
// the worker's.
Route get_output(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    auto output = co_await state.workers->storage_worker().output();
    if (!output) co_return error_response(span, storage_failure(output.error()));
    json::object body;
    // There are two layers to open: the outer one tells whether the worker answered, and the inner
    // one whether an output is set. The first was tested above, so `*output` is the optional name
    // and `**output` the name itself. No output is a normal answer, given as null.
    body["name"] = *output ? json::value(**output) : json::value(nullptr);
    co_return json_response(body);
}

// The handler has no error path, so the span is unnamed. A root without acquisitions gives an
// empty array, not an error.
Route list(const ServerState &state, const HttpRequest &, const LogSpan &) {
    auto acquisitions = co_await list_acquisitions_async(state.root, *state.blocking_pool);
    json::array names;
    // The names go through `listed_name` because a directory name need not be valid UTF-8. For
    // such a name the listed text differs from the bytes on disk.
    for (const auto &acquisition : acquisitions) names.emplace_back(listed_name(acquisition.path()));
    json::object body;
    body["acquisitions"] = std::move(names);
    co_return json_response(body);
}

// Opening the acquisition and reading its details happen in one pool job, because both may touch
// the disk. Two failures are told apart: a name that opens nothing is `NoSuchAcquisition`, and a
// detail that cannot be read is `Unknown`.
Route show(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<AcquisitionShowParams>(request);
    if (!query) co_return std::move(query).error();
    auto shown = co_await run_blocking(*state.blocking_pool, [&]() -> Result<json::object, RequestError> {
        // `and_then` runs the inner lambda only when the acquisition was opened and otherwise
        // passes the error on unchanged. The acquisition lives only for that call, so what is
        // returned must be a finished object that does not refer to it.
        return open_acquisition(state, query->name).and_then([&](const Acquisition &acquisition) -> Result<json::object, RequestError> {
            auto described = details(acquisition, query->details);
            if (!described) return fail(RequestError::Unknown);
            return std::move(*described);
        });
    });
    if (!shown) co_return error_response(span, shown.error());
    co_return json_response(*shown);
}

// The same flags apply to each acquisition, so the cost grows with their number, and the whole
// walk runs as a single pool job. The answer is all or nothing: there is no way to mark a single
// entry as failed.
Route show_all(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto flags = read_query<AcquisitionShowAllParams>(request);
    if (!flags) co_return std::move(flags).error();
    auto all = co_await run_blocking(*state.blocking_pool, [&]() -> std::optional<json::object> {
        json::object out;
        for (const auto &listed : list_acquisitions(state.root)) {
            // The listing is used only for its paths, and each acquisition is opened again from
            // there. One that cannot be opened ends the walk with an empty optional, which becomes
            // `Unknown` below.
            auto acquisition = Acquisition::open(listed.path());
            if (!acquisition) return std::nullopt;
            auto described = details(*acquisition, *flags);
            if (!described) return std::nullopt;
            // The key is the cleaned name, as in `list`, because the keys of a JSON object must be
            // valid UTF-8 as well.
            out[listed_name(listed.path())] = std::move(*described);
        }
        return out;
    });
    if (!all) co_return error_response(span, RequestError::Unknown);
    co_return json_response(*all);
}

// Returns the event as raw bytes and not as JSON. The index counts over the whole acquisition, so
// a client need not know how the events are split into chunks.
Route event(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<EventLocator>(request);
    if (!query) co_return std::move(query).error();
    auto read = co_await run_blocking(*state.blocking_pool, [&]() -> Result<std::string, RequestError> {
        return open_acquisition(state, query->acquisition).and_then([&](const Acquisition &acquisition) {
            // The bytes are copied into a `std::string` because that is what the response body
            // takes. The iterator pair sets the length, so zero bytes inside an event are kept and
            // do not end the text.
            return acquisition.get(query->index)
                .transform([](const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); })
                .transform_error([](const AcquisitionError &) { return RequestError::EventIndexOutOfBounds; });
        });
    });
    // The error may come from opening the acquisition or from reading the event; both are already
    // `RequestError` values, so one line answers for the two.
    if (!read) co_return error_response(span, read.error());
    co_return bytes_response(std::move(read).value());
}

// The checked form of the locator: `kind` is an enum value here and no longer text, so the
// handlers for reading and storing misc data need not check it again.
struct MiscDataTarget {
    std::string acquisition;
    MiscDataKind kind;
};

// Reads the locator; a kind name that is not one of the four is `InvalidArguments`.
Result<MiscDataTarget, HttpResponse> misc_data_target(const HttpRequest &request, const LogSpan &span) {
    // A failure is returned as a finished `HttpResponse` and not as a `RequestError`, because it
    // has two sources: the query reader, which makes its own response, and the unknown kind below.
    // The callers can return either one as it is.
    auto query = read_query<MiscDataLocator>(request);
    if (!query) return fail(std::move(query).error());
    auto kind = misc_data_kind_from_name(query->type);
    if (!kind) return fail(error_response(span, RequestError::InvalidArguments));
    // The name is moved out of `query`, which is not used afterwards.
    return MiscDataTarget{std::move(query->acquisition), *kind};
}

// Reads one kind of misc data whole into memory and sends it as raw bytes. The upload in
// `set_misc_data` works in pieces instead.
Route misc_data(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto target = misc_data_target(request, span);
    if (!target) co_return std::move(target).error();
    auto read = co_await run_blocking(*state.blocking_pool, [&]() -> Result<std::string, RequestError> {
        return open_acquisition(state, target->acquisition).and_then([&](const Acquisition &acquisition) {
            // Asking for a kind that was never stored is a fault of the request, so it becomes
            // `InvalidArguments`. Any other failure to read is the server's and becomes `Unknown`.
            return acquisition.misc_data(target->kind)
                .transform([](const MiscData &misc) { return std::string(misc.bytes().begin(), misc.bytes().end()); })
                .transform_error([](const AcquisitionError &error) {
                    return error.kind == AcquisitionError::Kind::NoSuchMiscData ? RequestError::InvalidArguments
                                                                                : RequestError::Unknown;
                });
        });
    });
    if (!read) co_return error_response(span, read.error());
    co_return bytes_response(std::move(read).value());
}

// The body goes straight from the connection into the upload's staging file, piece by piece, so an
// upload of any size costs a fixed amount of memory; the old file is replaced only by a whole body.
Route set_misc_data(const ServerState &state, const HttpRequest &request, BodyStream &body, const LogSpan &span) {
    // The target is checked and the upload begun before the first piece of the body is read, so a
    // request with a wrong kind or an unknown acquisition is refused without taking in its data.
    auto target = misc_data_target(request, span);
    if (!target) co_return std::move(target).error();
    // The acquisition is opened only for this job and is gone when it ends. The `MiscDataUpload`
    // it hands back is what the later writes and the commit work on.
    auto begun = co_await run_blocking(*state.blocking_pool, [&]() -> Result<MiscDataUpload, RequestError> {
        return open_acquisition(state, target->acquisition).and_then([&](const Acquisition &acquisition) {
            return acquisition.begin_misc_data(target->kind).transform_error([](const AcquisitionError &) {
                return RequestError::Unknown;
            });
        });
    });
    if (!begun) co_return error_response(span, begun.error());
    // A reference into `begun`, which stays in the coroutine frame, so the same upload is used
    // across the pool jobs below.
    auto &upload = begun.value();
    // One piece is read and written before the next is asked for. This keeps the writes in the
    // order of the body and keeps pieces from piling up in memory when the disk is slower than the
    // connection.
    for (;;) {
        // The limit on misc data goes along with each call, and the stream reports `TooLarge` when
        // it is passed.
        auto piece = co_await body.next_piece(max_misc_data_bytes);
        if (!piece) {
            // Both refusals return before `commit`, so a body that is too large or breaks off
            // leaves the stored data as it was.
            if (piece.error() == BodyError::TooLarge) co_return rejection(boost::beast::http::status::payload_too_large, "Payload too large");
            co_return rejection(boost::beast::http::status::bad_request, "Failed to buffer the request body");
        }
        // An empty piece marks the end of the body, so a request with an empty body goes straight
        // to the commit.
        if (piece->empty()) break;
        // The job refers to `piece` by reference, so it has to be awaited before the loop goes
        // round and `piece` is destroyed.
        auto written = co_await run_blocking(*state.blocking_pool, [&] { return upload.write(*piece).ok(); });
        if (!written) co_return error_response(span, RequestError::Unknown);
    }
    // Only this step puts the new data in the place of the old. It runs after the last piece was
    // written without an error, and success is answered only once it has succeeded.
    auto committed = co_await run_blocking(*state.blocking_pool, [&] { return upload.commit().ok(); });
    if (!committed) co_return error_response(span, RequestError::Unknown);
    co_return null_response();
}

// The two names are held to different rules before the storage worker is asked, and the worker's
// errors are then mapped by `move_failure`.
Route move_acquisition(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<AcquisitionMoveRequest>(request);
    if (!query) co_return std::move(query).error();
    const auto source = &query->source_name, destination = &query->dest_name;
    // The source only has to be a single path component, not an acceptable new name, so an
    // existing directory with a name that `create_acquisition` would refuse can still be renamed.
    // The destination is a new name and has to meet the stricter rule.
    if (!is_single_path_component(*source)) co_return error_response(span, RequestError::InvalidAcquisitionName);
    if (!is_acceptable_new_name(*destination)) co_return error_response(span, RequestError::InvalidArguments);
    // The storage worker does the rename, so that a recording into the source follows it.
    auto moved = co_await state.workers->storage_worker().move_acquisition(*source, *destination);
    // A destination the worker refuses comes back as `InvalidArguments`, the same answer as for a
    // destination name that failed the check above.
    if (!moved) co_return error_response(span, move_failure(moved.error()));
    co_return null_response();
}

// The document entries of the routes below.

ApiParameter name_parameter(std::string description) { return {"name", true, std::move(description), text_schema()}; }

// Shared by the event and misc-data routes, which call the parameter `acquisition`; the routes
// that act on an acquisition as a whole call it `name`. The spelling has to match the key that the
// handler's query type reads.
ApiParameter acquisition_parameter() {
    return {"acquisition", true, "Name of the acquisition.", text_schema()};
}

// Describes the `type` parameter that `misc_data_target` reads, for the reading and the storing
// route alike.
ApiParameter misc_data_type_parameter() {
    boost::json::value schema = text_schema();
    // These spellings have to be the ones `misc_data_kind_from_name` accepts. The list is only
    // documentation: a kind added here alone would still be refused, and one added there alone
    // would work without being documented. `as_object` gives a reference, so the enum is added to
    // this local schema.
    schema.as_object()["enum"] = {"readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"};
    return {"type", true, "Kind of misc data.", std::move(schema)};
}

// The flags of show and show-all: each asks for one item of the details.
std::vector<ApiParameter> detail_flags() {
    // All flags are optional, and each has the name of the key it turns on in `details`. `show`
    // and `show_all` use the same list, so the two routes document the same flags.
    return {{"path", false, "Include the acquisition's path.", flag_schema()},
            {"metadata", false, "Include the acquisition's metadata as YAML text.", flag_schema()},
            {"len", false, "Include the number of events.", flag_schema()},
            {"chunk_count", false, "Include the number of chunks.", flag_schema()},
            {"total_size", false, "Include the total size in bytes.", flag_schema()},
            {"allocated_size", false,
             "Include the bytes the files take on disk; below total_size while a chunk's preallocated length is "
             "not yet written.",
             flag_schema()}};
}

// `what` completes the sentence "Server failed to ...", so callers pass a phrase that starts with
// a verb, such as "read the event". The braces at the end leave the response without a documented
// body.
ApiResponse unknown_failure(std::string what) { return {500, "Server failed to " + std::move(what), {}}; }

} // namespace

// Ties each verb and path to its handler and to its entry in the API document. The entry does not
// drive the handler: parameters, body and status codes are written out by hand here and have to be
// changed together with the code above.
void add_acquisition_routes(ApiRoutes &router) {
    using boost::beast::http::verb;
    const std::string tag = "acquisition";
    // The handler takes the metadata from a JSON body, so the entry names the
    // `AcquisitionMetadata` component. Such a name has to be a key of the object that
    // `api_components` returns.
    router.route(verb::post, "/acq", "create", create_acquisition,
                 api_entry(tag,
                           "Create a new acquisition.",
                           "Creates the acquisition's directory in the server's acquisition directory "
                           "and writes its metadata there.",
                           {name_parameter("Name of the new acquisition.")},
                           json_body("AcquisitionMetadata"),
                           {{200, "Acquisition created successfully", {}},
                            {400, "Invalid name or metadata, or the acquisition already exists", {}},
                            unknown_failure("create the acquisition")}));
    // The same path as for creating, told apart by the verb. The 408 is listed because deleting
    // has to ask the storage worker about the output before it removes files.
    router.route(verb::delete_, "/acq", "delete", delete_acquisition,
                 api_entry(tag,
                           "Delete an acquisition.",
                           "Removes the acquisition's directory with all its contents. If it is the "
                           "output acquisition, the output is cleared first.",
                           {name_parameter("Name of the acquisition.")},
                           std::nullopt,
                           {{200, "Acquisition deleted successfully", {}},
                            {400, "No acquisition with the given name", {}},
                            {408, "Storage worker did not respond in time", {}},
                            unknown_failure("delete the acquisition")}));
    // `name` is marked as not required because leaving it out is how recording is stopped. The
    // limits and `rollover` are optional as well; without them the run has no limit of its own.
    router.route(verb::put, "/acq/output", "set_output", set_output,
                 api_entry(tag,
                           "Set the output acquisition.",
                           "Board events are stored in it from now on. Without `name`, events are "
                           "no longer stored. Each acquisition made the output is a run: its record "
                           "(`GET /acq/runs`) says who ran it, when, what it stored and lost and why it "
                           "ended. At a limit the run ends or, with `rollover`, the next run goes on "
                           "under the next name (`NAME-001`, `NAME-002`, ...) with the same metadata "
                           "and misc data, from the next event on.",
                           {{"name", false, "Name of the acquisition; absent clears the output.", text_schema()},
                            {"operator", false, "Who runs it, for the run record.", text_schema()},
                            {"comment", false, "What the run is for, for the run record.", text_schema()},
                            {"max_events", false, "Events after which the run ends (at least 1).", unsigned_schema(UINT64_MAX)},
                            {"max_bytes", false, "Stored bytes after which the run ends (at least 1); it ends "
                             "before the event that would pass the limit.", unsigned_schema(UINT64_MAX)},
                            {"max_seconds", false, "Seconds after which the run ends (at least 1).", unsigned_schema(UINT64_MAX)},
                            {"rollover", false, "At a limit, go on in the next run instead of ending.", flag_schema()}},
                           std::nullopt,
                           {{200, "Output acquisition set successfully", {}},
                            {400, "No acquisition with the given name, or a bad limit", {}},
                            {408, "Storage worker did not respond in time", {}}}));
    // Shares its path with the route that sets the output. The 400 is missing from the responses
    // because this request carries nothing that could be wrong.
    router.route(verb::get, "/acq/output", "get_output", get_output,
                 api_entry(tag,
                           "Get the output acquisition.",
                           "The acquisition that board events are stored in; "
                           "`name` is null when there is none.",
                           {},
                           std::nullopt,
                           {{200, "Successfully fetched the output acquisition", json_body("OutputAcquisition")},
                            {408, "Storage worker did not respond in time", {}}}));
    // The index may be as large as a 64-bit unsigned number. Whether it exists is known only once
    // the acquisition is open, so the bound in the schema is that of the type and not of the data.
    router.route(verb::get, "/acq/event", "event", event,
                 api_entry(tag,
                           "Fetch an event from an acquisition.",
                           "The event's raw bytes as the board sent them.",
                           {acquisition_parameter(),
                            {"index", true, "Index of the event within the whole acquisition.",
                             unsigned_schema(UINT64_MAX)}},
                           std::nullopt,
                           {{200, "Successfully fetched the event", bytes_body()},
                            {400, "No acquisition with the given name, or event index out of bounds", {}},
                            unknown_failure("read the event")}));
    auto show_parameters = detail_flags();
    // The name goes in front of the flags so that the one required parameter is documented first.
    // This has to happen before the list is moved into the entry below.
    show_parameters.insert(show_parameters.begin(), name_parameter("Name of the acquisition."));
    router.route(verb::get, "/acq/show", "show", show,
                 api_entry(tag,
                           "Fetch acquisition details.",
                           "Each item is included when its flag is true and null otherwise.",
                           std::move(show_parameters),
                           std::nullopt,
                           {{200, "Successfully fetched acquisition details", json_body("AcquisitionDetails")},
                            {400, "No acquisition with the given name", {}},
                            unknown_failure("read the acquisition details")}));
    // Takes the same flags as `show` but no name. There is no 400 for an unknown acquisition,
    // since the server picks them itself.
    router.route(verb::get, "/acq/show-all", "show_all", show_all,
                 api_entry(tag,
                           "Fetch details for all acquisitions.",
                           "The details of every acquisition, keyed by name; "
                           "each item is included when its flag is true and null otherwise.",
                           detail_flags(),
                           std::nullopt,
                           {{200, "Successfully fetched details", json_body("AllAcquisitionDetails")},
                            unknown_failure("read the acquisition details")}));
    // Success is the only response listed, in line with the handler, which has no branch that
    // returns an error.
    router.route(verb::get, "/acq/list", "list", list,
                 api_entry(tag,
                           "List all acquisitions.",
                           "The names of the acquisitions in the server's acquisition directory.",
                           {},
                           std::nullopt,
                           {{200, "Successfully listed acquisitions", json_body("AcquisitionList")}}));
    // Source and destination are names within one root and not paths, as the checks in
    // `move_acquisition` require, so this route renames and cannot move an acquisition elsewhere.
    router.route(verb::put, "/acq/move", "move_acquisition", move_acquisition,
                 api_entry(tag,
                           "Move acquisition from one place to another.",
                           "Renames the acquisition within the server's acquisition "
                           "directory. An output acquisition that is moved stays the output, under its new name.",
                           {{"source_name", true, "Name of the acquisition to move.", text_schema()},
                            {"dest_name", true, "New name of the acquisition.", text_schema()}},
                           std::nullopt,
                           {{200, "Acquisition moved successfully", {}},
                            {400, "Invalid source or destination name, or the destination already exists", {}},
                            unknown_failure("move the acquisition")}));
    // The success body is documented as bytes, because the stored data is sent back as it is,
    // without a JSON wrapper.
    router.route(verb::get, "/acq/misc-data", "misc_data", misc_data,
                 api_entry(tag,
                           "Get misc data from an acquisition",
                           "The stored bytes of one kind of misc data.",
                           {acquisition_parameter(), misc_data_type_parameter()},
                           std::nullopt,
                           {{200, "Successfully fetched misc data", bytes_body()},
                            {400, "No acquisition with the given name, or no such misc data", {}},
                            unknown_failure("read the misc data")}));
    // Registered as a streaming route because `set_misc_data` takes a `BodyStream` and reads the
    // body itself. The other handlers here have no such parameter. Moving it to `route` would not
    // fit the handler's signature.
    router.streaming_route(verb::put, "/acq/misc-data", "set_misc_data", set_misc_data,
                           api_entry(tag,
                                     "Set misc data for an acquisition",
                                     "The request body is stored as it is, replacing "
                                     "any earlier data of the same kind.",
                                     {acquisition_parameter(), misc_data_type_parameter()},
                                     bytes_body(),
                                     {{200, "Misc data stored successfully", {}},
                                      {400, "No acquisition with the given name, or unknown kind of misc data", {}},
                                      unknown_failure("store the misc data")}));
}

} // namespace velk
