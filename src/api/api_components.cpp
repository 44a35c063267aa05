// The schemas of the request and response bodies, as the API document's components. Written as JSON
// text because a schema is data, and read once; the limits it states are filled in from their homes.
#include "api/api_components.hpp"

#include "api/route_limits.hpp"
#include "common/placeholders.hpp"
#include "live/live_monitor.hpp"
#include "live/stream_diagnostics.hpp"
#include "workers/chunk_cut.hpp"

#include <boost/json/parse.hpp>

#include <chrono>
#include <string>

namespace velk {

namespace {

// This is not valid JSON until the `${...}` placeholders are filled: one stands where a bare
// number belongs, as in `"maximum": ${max_no_data_seconds}`. Being a raw string, it hands
// backslashes to the JSON parser untouched, so `\n` in a description becomes a line break there.
// Each `$ref` must name a top-level key of this object; parsing checks only the syntax and would
// not notice a wrong one. A `$ref` that needs `nullable` beside it is wrapped in `allOf`, since
// OpenAPI 3.0 ignores the neighbours of a `$ref`; `StageError` is nullable itself and is referred
// to directly.
constexpr const char *components_text = R"json({
  "AcquisitionMetadata": {
    "type": "object",
    "required": ["metadata"],
    "properties": {"metadata": {"type": "string", "description": "The acquisition's metadata as YAML text."}}
  },
  "ErrorResponse": {
    "type": "object",
    "description": "The body of a refused request.",
    "required": ["error_id", "message"],
    "properties": {
      "error_id": {"type": "integer", "minimum": 0, "description": "The number of the failure kind; each kind has a fixed message and status."},
      "message": {"type": "string", "description": "The failure kind's fixed text."},
      "detail": {"type": "string", "description": "Present when the server knows more: what was wrong and how to mend it, for example the YAML error with its line, the missing or mistyped key, the supported models, or a stop word's accepted form. Free text for people; decide on `error_id`."}
    }
  },
  "OutputAcquisition": {
    "type": "object",
    "properties": {
      "name": {"type": "string", "nullable": true, "description": "Name of the output acquisition; null when there is none."}
    }
  },
  "AcquisitionDetails": {
    "type": "object",
    "description": "Details of an acquisition; each item is null unless it was asked for.",
    "required": ["path", "metadata", "len", "chunk_count", "total_size", "allocated_size"],
    "properties": {
      "path": {"type": "string", "nullable": true, "description": "Path of the acquisition's directory."},
      "metadata": {"type": "string", "nullable": true, "description": "The acquisition's metadata as YAML text."},
      "len": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true, "description": "Number of events."},
      "chunk_count": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true, "description": "Number of chunks."},
      "total_size": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true, "description": "Total size in bytes: the files' lengths."},
      "allocated_size": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true, "description": "Bytes the files take on disk (allocated blocks); less than total_size while a chunk's preallocated length is not yet written."}
    }
  },
  "AllAcquisitionDetails": {
    "type": "object",
    "description": "Details of every acquisition, keyed by name.",
    "additionalProperties": {"$ref": "#/components/schemas/AcquisitionDetails"}
  },
  "AcquisitionList": {
    "type": "object",
    "required": ["acquisitions"],
    "properties": {"acquisitions": {"type": "array", "items": {"type": "string"}, "description": "Names of the acquisitions."}}
  },
  "RunList": {
    "type": "object",
    "required": ["runs"],
    "properties": {"runs": {"type": "array", "items": {"$ref": "#/components/schemas/RunRecord"}, "description": "The run records, by run number."}}
  },
  "RunRecord": {
    "type": "object",
    "description": "The record of one run, kept beside its acquisition's metadata as run.json.",
    "required": ["run_number", "name", "started_at", "stopped_at", "updated_at", "operator", "comment", "data_format", "link", "server_version", "events", "bytes", "lost", "ended_by", "limits"],
    "properties": {
      "run_number": {"type": "integer", "format": "int64", "minimum": 1, "description": "Counted per output directory, from 1."},
      "name": {"type": "string", "description": "The acquisition's name."},
      "started_at": {"type": "string", "format": "date-time", "description": "UTC, ISO 8601."},
      "stopped_at": {"type": "string", "format": "date-time", "nullable": true, "description": "UTC, ISO 8601; null while recording or after a crash."},
      "updated_at": {"type": "string", "format": "date-time", "description": "When the record was last written; its counts are as of then."},
      "operator": {"type": "string"},
      "comment": {"type": "string"},
      "data_format": {"type": "object", "nullable": true, "description": "The data format when the run started: model, event and answer stop words."},
      "link": {"type": "object", "nullable": true, "description": "The link when the run started: `kind` and `info` as `GET /connection/info` gives them."},
      "server_version": {"type": "string"},
      "events": {"type": "integer", "format": "int64", "minimum": 0, "description": "Events stored in the run."},
      "bytes": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of the events stored in the run."},
      "lost": {"type": "object", "additionalProperties": {"type": "integer", "format": "int64", "minimum": 0}, "description": "What was lost during the run, by cause, as the status counts it."},
      "ended_by": {"type": "string", "enum": ["stopped", "limit", "shutdown", "unknown"], "description": "Why the run ended; unknown while it records and after a crash."},
      "limits": {"type": "object", "description": "The run's limits (`max_events`, `max_bytes`, `max_seconds`, null when none) and `rollover`."}
    }
  },
  "DataPackages": {
    "type": "object",
    "description": "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
    "required": ["packages"],
    "properties": {"packages": {"type": "array", "items": {"type": "string"}, "description": "Hex-encoded data packages"}}
  },
  "DeviceList": {
    "type": "object",
    "description": "Schema for listing available devices.",
    "required": ["devices"],
    "properties": {
      "devices": {"type": "array", "items": {"$ref": "#/components/schemas/DeviceListEntry"}, "description": "Vector of available devices."}
    }
  },
  "DeviceListEntry": {
    "oneOf": [
      {
        "type": "object",
        "required": ["Serial"],
        "properties": {
          "Serial": {
            "type": "object",
            "description": "Represents a serial device.",
            "required": ["port"],
            "properties": {"port": {"type": "string"}}
          }
        }
      },
      {
        "type": "object",
        "required": ["D2xx"],
        "properties": {
          "D2xx": {
            "type": "object",
            "description": "Represents a D2XX device.",
            "required": ["serial_number", "index", "description"],
            "properties": {
              "serial_number": {"type": "string"},
              "com_port": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true},
              "index": {"type": "integer", "format": "int64", "minimum": 0},
              "description": {"type": "string"}
            }
          }
        }
      },
      {
        "type": "object",
        "required": ["D3xx"],
        "properties": {
          "D3xx": {
            "type": "object",
            "description": "Represents a D3XX device.",
            "required": ["serial_number", "description"],
            "properties": {"serial_number": {"type": "string"}, "description": {"type": "string"}}
          }
        }
      }
    ]
  },
  "ConnectionInfoResponse": {
    "type": "object",
    "description": "Schema representing information about the current connection.",
    "required": ["connected", "connection_type", "connection_info", "reader_running", "reader_end"],
    "properties": {
      "connected": {"type": "boolean", "description": "Indicates whether or not there is an open connection."},
      "connection_type": {"type": "string", "nullable": true, "enum": ["udp", "serial", "d2xx", "d3xx", null]},
      "connection_info": {"allOf": [{"$ref": "#/components/schemas/ConnectionInfo"}], "nullable": true},
      "reader_running": {"type": "boolean", "description": "Whether the board's data is still being read; false without a connection."},
      "reader_end": {"type": "string", "nullable": true, "description": "Why the reader ended by itself (the far end hung up, the device failed); null while it runs."}
    }
  },
  "ConnectionInfo": {
    "description": "Wrapper enum containing information about a connection.",
    "oneOf": [
      {"$ref": "#/components/schemas/UdpConnectionInfo"},
      {"$ref": "#/components/schemas/SerialConnectionInfo"},
      {"$ref": "#/components/schemas/D2xxConnectionInfo"},
      {
        "type": "object",
        "description": "Holds information about a D3XX connection.",
        "required": ["serial_number", "description"],
        "properties": {
          "serial_number": {"type": "string", "description": "Serial number of the device."},
          "description": {"type": "string", "description": "Description of the device."}
        }
      }
    ]
  },
  "UdpConnectionInfo": {
    "type": "object",
    "description": "Holds information about a UDP connection.",
    "required": ["board_ip", "board_port", "receiver_ip", "receiver_port"],
    "properties": {
      "board_ip": {"type": "string", "description": "The IP address of the board."},
      "board_port": {"type": "integer", "format": "int32", "minimum": 0, "description": "The port used for communication."},
      "receiver_ip": {"type": "string", "description": "The IP address which the board sends data to."},
      "receiver_port": {"type": "integer", "format": "int32", "minimum": 0, "description": "The port which the board sends data to."}
    }
  },
  "Histogram": {
    "type": "object",
    "description": "Equal bins over [low, high], binned as numpy.histogram bins them.",
    "required": ["edges", "counts", "underflow", "overflow"],
    "properties": {
      "edges": {"type": "array", "items": {"type": "number"}, "description": "bins + 1 edges."},
      "counts": {"type": "array", "items": {"type": "integer", "format": "int64", "minimum": 0}},
      "underflow": {"type": "integer", "format": "int64", "minimum": 0, "description": "Values below the lowest edge."},
      "overflow": {"type": "integer", "format": "int64", "minimum": 0, "description": "Values above the highest edge."}
    }
  },
  "StreamDiagnostics": {
    "type": "object",
    "required": ["no_data_seconds"],
    "properties": {
      "no_data_seconds": {"type": "integer", "minimum": 1, "maximum": ${max_no_data_seconds}, "description": "Seconds without data from the board while recording before `no_data` is raised."}
    }
  },
  "RunHistory": {
    "type": "object",
    "required": ["period_seconds", "samples"],
    "properties": {
      "period_seconds": {"type": "integer", "description": "Seconds each sample covers."},
      "samples": {
        "type": "array",
        "items": {
          "type": "object",
          "required": ["time", "events", "bytes", "lost", "free_bytes", "warnings"],
          "properties": {
            "time": {"type": "integer", "format": "int64", "description": "End of the second, in seconds since 1970 (UTC)."},
            "events": {"type": "integer", "format": "int64", "minimum": 0, "description": "Events stored in that second."},
            "bytes": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes stored in that second."},
            "lost": {"type": "object", "description": "What was lost in that second, by cause (as the status's `lost`).",
                     "additionalProperties": {"type": "integer", "format": "int64", "minimum": 0}},
            "free_bytes": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true},
            "warnings": {"type": "array", "description": "The kinds of the stream warnings raised during that second (as the status's `warnings`).",
                         "items": {"type": "string", "enum": ["no_events_cut", "events_do_not_decode", "model_mismatch", "no_data"]}}
          }
        }
      }
    }
  },
  "SerialConnectionInfo": {
    "type": "object",
    "description": "Holds information about a serial connection.",
    "required": ["port", "baud_rate", "rts_cts"],
    "properties": {
      "port": {"type": "string", "description": "The serial port."},
      "baud_rate": {"type": "integer", "format": "int64", "minimum": 0, "description": "Baud rate of the connection."},
      "rts_cts": {"type": "boolean", "description": "Whether flow control is set to RTS/CTS."}
    }
  },
  "D2xxConnectionInfo": {
    "type": "object",
    "description": "Holds information about a D2XX connection.",
    "required": ["serial_number", "baud_rate", "rts_cts"],
    "properties": {
      "serial_number": {"type": "string", "description": "Serial number of the device."},
      "com_port": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true, "description": "Corresponding COM port if available."},
      "baud_rate": {"type": "integer", "format": "int64", "minimum": 0, "description": "Baud rate of the connection"},
      "rts_cts": {"type": "boolean", "description": "Whether flow control is set to RTS/CTS."}
    }
  },
  "D2xxConfiguration": {
    "type": "object",
    "description": "Parameter model for configuring D2XX connections.",
    "properties": {
      "serial_number": {"type": "string", "nullable": true, "description": "The serial number. If specified, this will close and reopen the connection."},
      "baud_rate": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true, "description": "The baud rate. If provided, this will adjust the baud rate."},
      "rts_cts": {"type": "integer", "format": "int32", "minimum": 0, "maximum": 255, "nullable": true, "description": "Enables (1) or disables (any other value) RTS/CTS flow control, if provided."},
      "timeouts": {"allOf": [{"$ref": "#/components/schemas/D2xxTimeouts"}], "nullable": true}
    }
  },
  "D3xxConfiguration": {
    "type": "object",
    "description": "Parameter model for configuring D3XX connections.",
    "properties": {
      "serial_number": {"type": "string", "nullable": true, "description": "The serial number. If specified, this will close and reopen the connection."},
      "timeouts": {"allOf": [{"$ref": "#/components/schemas/D2xxTimeouts"}], "nullable": true}
    }
  },
  "D2xxTimeouts": {
    "type": "object",
    "description": "Schema/parameter model for timeouts for a D2XX connection.",
    "required": ["read_timeout_ms", "write_timeout_ms"],
    "properties": {
      "read_timeout_ms": {"type": "integer", "format": "int64", "minimum": 0, "description": "The read timeout in milliseconds."},
      "write_timeout_ms": {"type": "integer", "format": "int64", "minimum": 0, "description": "The write timeout in milliseconds."}
    }
  },
  "ServerStatus": {
    "type": "object",
    "description": "The recording at a glance, from the workers' own counters.",
    "required": ["started_at", "output", "recording", "events_stored", "bytes_stored", "bytes_received",
                 "bytes_awaiting_stop_word", "event_rate", "byte_rate", "data_format", "link", "warnings", "lost",
                 "last_errors", "storage", "supported_models"],
    "properties": {
      "started_at": {"type": "string", "description": "When the server started (UTC, ISO 8601)."},
      "output": {"type": "string", "nullable": true, "description": "The output acquisition; null when there is none."},
      "recording": {"type": "boolean", "description": "An output is set and its events are being stored."},
      "events_stored": {"type": "integer", "format": "int64", "minimum": 0, "description": "Events stored into the output since it was set."},
      "bytes_stored": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of those events."},
      "bytes_received": {"type": "integer", "format": "int64", "minimum": 0, "description": "Board bytes read from the link since the server started (UDP: the payloads, without their headers)."},
      "bytes_awaiting_stop_word": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes after the last package cut, waiting for a stop word; a stream that never cuts (a wrong stop word) shows here."},
      "event_rate": {"type": "number", "minimum": 0, "description": "Events stored per second over the last second."},
      "byte_rate": {"type": "number", "minimum": 0, "description": "Bytes stored per second over the last second."},
      "data_format": {
        "type": "object", "nullable": true, "description": "The data format last set; null before any.",
        "required": ["model", "event_stop_word", "answer_stop_word"],
        "properties": {
          "model": {"type": "string"},
          "event_stop_word": {"type": "string", "description": "Hexadecimal."},
          "answer_stop_word": {"type": "string", "description": "Hexadecimal."}
        }
      },
      "link": {
        "type": "object", "nullable": true, "description": "The board link; null when there is none.",
        "required": ["kind", "reader_running", "reader_error"],
        "properties": {
          "kind": {"type": "string", "enum": ["udp", "serial", "d2xx", "d3xx"]},
          "reader_running": {"type": "boolean", "description": "Whether the board's data is still being read."},
          "reader_error": {"$ref": "#/components/schemas/StageError"}
        }
      },
      "warnings": {
        "type": "array",
        "description": "What is wrong with the stream now, each raised when its condition begins and gone when it ends (logged once at WARN per episode): `no_events_cut` (bytes arrive but no event was cut for ${uncut_seconds} s: a wrong event stop word), `events_do_not_decode` (sampled stored events do not decode as the output's model and geometry), `model_mismatch` (the data format's model differs from the output's metadata model), `no_data` (no data from the board for N s while recording; N is set by PUT /server/diagnostics, default ${default_no_data_seconds}).",
        "items": {
          "type": "object",
          "required": ["kind", "text", "since", "count"],
          "properties": {
            "kind": {"type": "string", "enum": ["no_events_cut", "events_do_not_decode", "model_mismatch", "no_data"]},
            "text": {"type": "string", "description": "What is wrong and what to check."},
            "since": {"type": "string", "description": "When the condition began (UTC, ISO 8601)."},
            "count": {"type": "integer", "format": "int64", "minimum": 1, "description": "The checks (four a second) that found it in this episode; for `events_do_not_decode`, the sampled events that failed."}
          }
        }
      },
      "lost": {
        "type": "object",
        "description": "What was lost since the server started, by cause.",
        "required": ["bytes_before_data_format", "events_without_output", "malformed_datagrams", "oversize_packages",
                     "oversize_bytes", "events_dropped_by_storage", "kernel_receive_drops"],
        "properties": {
          "bytes_before_data_format": {"type": "integer", "format": "int64", "minimum": 0, "description": "Board bytes that came while no data format was set."},
          "events_without_output": {"type": "integer", "format": "int64", "minimum": 0, "description": "Events that came while no output was set, dropped as they came."},
          "malformed_datagrams": {"type": "integer", "format": "int64", "minimum": 0, "description": "Datagrams too short to carry data."},
          "oversize_packages": {"type": "integer", "format": "int64", "minimum": 0, "description": "Packages dropped for outgrowing ${max_package_mib} MiB without a stop word."},
          "oversize_bytes": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of those packages."},
          "events_dropped_by_storage": {"type": "integer", "format": "int64", "minimum": 0, "description": "Events dropped while storage could not write and its memory bound was full."},
          "kernel_receive_drops": {"type": "integer", "format": "int64", "minimum": 0, "description": "Datagrams the system dropped because the receive buffer was full."}
        }
      },
      "last_errors": {
        "type": "object",
        "required": ["reader", "packager", "storage"],
        "properties": {
          "reader": {"$ref": "#/components/schemas/StageError"},
          "packager": {"$ref": "#/components/schemas/StageError"},
          "storage": {"$ref": "#/components/schemas/StageError"}
        }
      },
      "storage": {
        "type": "object",
        "required": ["free_bytes", "seconds_until_full"],
        "properties": {
          "free_bytes": {"type": "integer", "format": "int64", "minimum": 0, "nullable": true, "description": "Free space of the output's file system."},
          "seconds_until_full": {"type": "number", "nullable": true, "description": "At the current byte rate; null when nothing is being stored."}
        }
      },
      "supported_models": {"type": "array", "items": {"type": "string"}, "description": "The board models whose events the server and velkacq decode."}
    }
  },
  "Spectra": {
    "type": "object",
    "description": "Per-channel spectra of a sample of the events stored into the output since it was set.",
    "required": ["output", "events_stored", "events_histogrammed", "fraction_histogrammed", "settings", "channels",
                 "channel_rates"],
    "properties": {
      "output": {"type": "string", "nullable": true},
      "events_stored": {"type": "integer", "format": "int64", "minimum": 0},
      "events_histogrammed": {"type": "integer", "format": "int64", "minimum": 0},
      "fraction_histogrammed": {"type": "number", "minimum": 0, "maximum": 1},
      "settings": {"type": "object", "description": "The ranges, windows and threshold in force."},
      "channels": {
        "type": "array",
        "items": {
          "type": "object",
          "required": ["channel", "amplitude", "integral", "peak_position", "above_threshold"],
          "properties": {
            "channel": {"type": "integer"},
            "amplitude": {"$ref": "#/components/schemas/Histogram"},
            "integral": {"$ref": "#/components/schemas/Histogram"},
            "peak_position": {"$ref": "#/components/schemas/Histogram"},
            "above_threshold": {"type": "integer", "format": "int64", "minimum": 0}
          }
        }
      },
      "channel_rates": {"type": "array", "items": {"type": "number", "minimum": 0},
                        "description": "Per channel, events a second reaching the threshold, over the last second."}
    }
  },
  "StageError": {
    "type": "object",
    "nullable": true,
    "description": "The last error of a stage of the recording; null when there was none.",
    "required": ["text", "time"],
    "properties": {"text": {"type": "string"}, "time": {"type": "string", "description": "UTC, ISO 8601."}}
  },
  "SystemInfo": {
    "type": "object",
    "description": "Snapshot of the host, the server process and the acquisition directory.",
    "required": ["system", "disk_usage", "working_dir"],
    "properties": {
      "system": {
        "type": "object",
        "description": "The host and the server process.",
        "required": ["name", "kernel_version", "os_version", "host_name", "disks", "cpus", "total_memory", "used_memory",
                     "total_swap", "used_swap", "networks", "process", "up_time"],
        "properties": {
          "name": {"type": "string", "nullable": true, "description": "Operating-system name."},
          "kernel_version": {"type": "string", "nullable": true, "description": "Kernel version."},
          "os_version": {"type": "string", "nullable": true, "description": "Operating-system version."},
          "host_name": {"type": "string", "nullable": true, "description": "Host name."},
          "disks": {
            "type": "array",
            "description": "One per mounted disk.",
            "items": {
              "type": "object",
              "required": ["name", "total_space", "available_space"],
              "properties": {
                "name": {"type": "string"},
                "total_space": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes."},
                "available_space": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes."}
              }
            }
          },
          "cpus": {
            "type": "array",
            "description": "One per logical processor.",
            "items": {
              "type": "object",
              "required": ["name", "brand", "vendor_id", "usage", "frequency"],
              "properties": {
                "name": {"type": "string"},
                "brand": {"type": "string"},
                "vendor_id": {"type": "string"},
                "usage": {"type": "number", "format": "float", "description": "Percent busy, 0 to 100."},
                "frequency": {"type": "integer", "format": "int64", "minimum": 0, "description": "MHz."}
              }
            }
          },
          "total_memory": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of main memory."},
          "used_memory": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of main memory in use."},
          "total_swap": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of swap."},
          "used_swap": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of swap in use."},
          "networks": {
            "type": "object",
            "description": "One member per network interface, keyed by its name.",
            "additionalProperties": {
              "type": "object",
              "required": ["total_received", "total_transmitted"],
              "properties": {
                "total_received": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes."},
                "total_transmitted": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes."}
              }
            }
          },
          "process": {
            "type": "object",
            "description": "The server's own process.",
            "required": ["name", "memory", "cpu_usage", "disk_bytes_written", "disk_bytes_read", "run_time"],
            "properties": {
              "name": {"type": "string"},
              "memory": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes resident."},
              "cpu_usage": {"type": "number", "format": "float", "description": "Percent of all processors together."},
              "disk_bytes_written": {"type": "integer", "format": "int64", "minimum": 0},
              "disk_bytes_read": {"type": "integer", "format": "int64", "minimum": 0},
              "run_time": {"type": "integer", "format": "int64", "minimum": 0, "description": "Seconds since the process started."}
            }
          },
          "up_time": {"type": "integer", "format": "int64", "minimum": 0, "description": "Seconds since the host booted."}
        }
      },
      "disk_usage": {"type": "integer", "format": "int64", "minimum": 0, "description": "Bytes of all acquisitions together."},
      "working_dir": {"type": "string", "description": "The acquisition directory."}
    }
  }
})json";

} // namespace

// The text says "four a second" in words and has no placeholder for it, so this check ties it to
// the real period: a change of `pass_period` stops the build until the description is mended.
// Dividing two durations gives a plain number, here 1000 ms / 250 ms = 4. With whole-number
// durations the division rounds down, so 240 ms would pass as well, while 200 ms gives 5 and
// fails.
static_assert(std::chrono::seconds(1) / LiveMonitor::pass_period == 4, "ServerStatus says the checks run four a second");

// The first call fills in the limits and parses the text; later calls return the same object.
// Callers get a const reference to shared data that lives until the program ends, so they need not
// copy it, and a caller that wants to change a schema has to make its own copy.
const boost::json::object &api_components() {
    // A local static is initialised once, even when several threads call at the same time. The
    // filling has to come before the parsing, because the unfilled text is not JSON. `parse`
    // throws on malformed text, so a slip in the schemas shows at the first call and not while
    // compiling; after a throw the next call tries again. Each name in the list has to match a
    // `${...}` in the text. `max_package_size >> 20` turns bytes into whole MiB, so 16777216 gives
    // 16 and a remainder would be cut off. The text adds "s" after `uncut_seconds`, so
    // `uncut_period` has to count in seconds.
    static const boost::json::object components =
        boost::json::parse(fill_placeholders(
                               components_text,
                               {{"max_no_data_seconds", std::to_string(max_no_data_seconds)},
                                {"default_no_data_seconds", std::to_string(StreamDiagnostics::default_no_data_seconds)},
                                {"uncut_seconds", std::to_string(StreamDiagnostics::uncut_period.count())},
                                {"max_package_mib", std::to_string(max_package_size >> 20)}}))
            .as_object();
    // `components` is an object of its own and not a reference into the parsed value, which was a
    // temporary and is gone by now. That is why the reference returned here stays valid after the
    // call.
    return components;
}

} // namespace velk
