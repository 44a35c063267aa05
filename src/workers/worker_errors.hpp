#pragma once
// What the pipeline workers report; only the HTTP layer turns these into responses.

namespace velk {

// `OtherKind`: the open link is not of the kind asked for; `DeviceRefused`: the device refused a setting
// or a clear; `Disconnected`: the link was let go before the bytes were written.
enum class ConnectionWorkerError { NoConnection, ConnectionFailed, SendFailed, OtherKind, DeviceRefused, NotResponding, Disconnected };
// `NotResponding` in each: the command could not be handed over or no reply came in time (the worker is
// stopped or stuck).
enum class PackageWorkerError { NotInitialized, NotResponding };
// `MoveRefused`: the destination exists or cannot be a name; `MoveFailed`: the file system refused.
enum class StorageWorkerError { InvalidPath, MoveRefused, MoveFailed, NotResponding };
enum class AnswerWorkerError { ReceiveTimeout, SendFailed };

} // namespace velk
