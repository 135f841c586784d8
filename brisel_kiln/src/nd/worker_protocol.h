// The messages between the interpreter and its ND worker processes, and
// their bytes: every message is a frame, a 4-byte little-endian payload
// length and then the payload, one message in the compact encoding
// (brisel_core/src/encoding). Replies may be at most kMaxWorkerMessage bytes.
//
//   request  0 Task (WorkerTask)   1 Shutdown   2 Ping
//   reply    0 Ok (FrozenValue)    1 Err (text)  2 Pong
//
// A task is self-contained: the function's encoded body and parameter
// names, its captures, the seed, the struct types the values need and the
// program's freezable globals; a worker needs nothing from earlier tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/freeze/frozen_value.h"

namespace brisel::kiln::nd {

inline constexpr std::uint32_t kMaxWorkerMessage = 64u << 20;

using freeze::FrozenValue;
using NamedValues = std::vector<std::pair<std::string, FrozenValue>>;

struct ExportedFunction {
  std::string name;
  std::vector<std::uint8_t> body;
  std::vector<std::string> params;
  bool is_static = false;
};

struct FieldDef {
  std::string name;
  bool has_default = false;
  FrozenValue default_value;  // None without a default
  ::brisel::vm::TypeSpec type;
};

struct StructDef {
  std::string name;
  std::vector<FieldDef> fields;
  std::vector<ExportedFunction> methods;  // instance methods, then static ones
};

struct WorkerTask {
  std::vector<std::uint8_t> body;
  NamedValues captures;
  std::vector<std::string> params;
  FrozenValue seed;
  std::vector<StructDef> structs;
  NamedValues globals;
};

struct RequestShutdown {};
struct RequestPing {};
using WorkerRequest = std::variant<WorkerTask, RequestShutdown, RequestPing>;

struct ReplyOk {
  FrozenValue value;
};
struct ReplyErr {
  std::string message;
};
struct ReplyPong {};
using WorkerReply = std::variant<ReplyOk, ReplyErr, ReplyPong>;

// The payloads (no frame length).
void encode_request(const WorkerRequest& request, std::vector<std::uint8_t>& out);
void encode_reply(const WorkerReply& reply, std::vector<std::uint8_t>& out);
// One message from the front of `payload`; what follows it is ignored.
// Failures carry the frozen format's messages.
Result<WorkerReply, freeze::FrozenFormatError> decode_reply(std::span<const std::uint8_t> payload);
Result<WorkerRequest, freeze::FrozenFormatError> decode_request(std::span<const std::uint8_t> payload);

// The frame of a payload: its length (4 bytes, little-endian), then it.
std::vector<std::uint8_t> frame_of(std::span<const std::uint8_t> payload);

// `Ok(Int(5))`, `Err("text")`, `Pong`.
std::string reply_debug_text(const WorkerReply& reply);

}  // namespace brisel::kiln::nd
