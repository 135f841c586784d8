// The worker processes of process-mode ND work: starting one (with the Ping
// handshake), sending requests, receiving replies, closing one, the pool of
// them and the run of one batch of tasks.
//
// Safety: the worker command is an absolute path to a regular, executable
// file owned by this user or root and writable by no one else, named by
// BRISEL_WORKER_BIN or lying beside the running executable; it is never
// searched for on PATH (whatever a search finds first, in a directory any
// program may have put there, would be run with the program's data), never
// run merely to probe it, and started directly
// (no shell) with the arguments of the command record. Pipes are
// close-on-exec in the parent, so no other child inherits them. A batch
// writes its tasks and reads its replies at once (poll), so full pipes
// cannot block it; a batch that fails replaces every worker that may still
// owe it replies, so no stale reply reaches a later batch. Closing a worker
// sends Shutdown, closes its input and waits a bounded time before it
// kills it; the process is always reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/nd/worker_protocol.h"

namespace brisel::kiln::nd {

// An opened program file, closed with its last holder.
struct ProgramFile {
  int fd = -1;
  explicit ProgramFile(int f) : fd(f) {}
  ~ProgramFile();
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
};

// The program and its arguments; a worker runs argv + {"worker"}. A found
// command carries its program file as it was opened and checked: every
// worker and respawn is started from that file (through its descriptor),
// so a file put under the path after the check is never run. A command
// without one is started by its path.
struct WorkerCommand {
  std::vector<std::string> argv;
  std::shared_ptr<const ProgramFile> file = {};
};

// Why `path` may not be run as a worker command, or nothing when it may.
std::optional<std::string> unsafe_worker_path(const std::string& path);

// The worker command: BRISEL_WORKER_BIN when it names a safe file, else a
// safe file "brisel" beside the running executable; none otherwise. Safe:
// an absolute path to a regular, executable file of this user's (or
// root's) that no one else may write, in a directory no one else may write
// (a sticky one where the file is the user's own).
std::optional<WorkerCommand> find_worker_command();

class Worker {
 public:
  Worker(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  Worker(Worker&& o) noexcept;
  Worker& operator=(Worker&&) = delete;
  Worker(const Worker&) = delete;
  // Without close(): the pipes are closed and the child is killed and
  // reaped (never left a zombie).
  ~Worker();

  pid_t pid() const { return pid_; }
  int input_fd() const { return in_; }
  int output_fd() const { return out_; }

  // Sends one request (its whole frame); "worker send: {}" on failure.
  Result<void, std::string> send(const WorkerRequest& request);
  // Reads one reply frame: "worker: unexpected EOF", "worker recv: message
  // too large: {} bytes (max {})", "worker recv: {}".
  Result<WorkerReply, std::string> recv();
  // Shutdown, end of input, a bounded wait (then SIGKILL), reaped.
  void close();

 private:
  Result<void, std::string> read_exact(std::uint8_t* to, std::size_t n, bool at_frame_start);
  void reap(bool wait_first);

  pid_t pid_;
  int in_;   // the child's standard input (we write)
  int out_;  // the child's standard output (we read)
  std::vector<std::uint8_t> buffer_;
  std::size_t buffered_at_ = 0;
};

// Starts `command` with the extra argument "worker" and completes the Ping
// handshake: "failed to spawn worker: {}", "worker: expected Pong, got {:?}"
// or a send or receive failure.
Result<Worker, std::string> spawn_worker(const WorkerCommand& command);

struct WorkerPool {
  WorkerCommand command;
  std::vector<std::optional<Worker>> slots;
  std::size_t next = 0;
};

// `size` workers of `command`, started side by side (every process, then
// every handshake), or the first failure (those started are closed).
Result<WorkerPool, std::string> start_worker_pool(const WorkerCommand& command, std::size_t size);

// Replaces the worker of slot `i` by a fresh one; the slot is empty when
// that fails.
Result<void, std::string> respawn_worker(WorkerPool& pool, std::size_t i);

// A task's outcome: its result, or why the workers gave none.
using TaskOutcome = std::variant<FrozenValue, std::string>;

// Sends task i to slot (next + i) mod size and collects one outcome per
// task, in task order. A task without a result says why: "worker pool: no
// workers", "worker {} send failed: {}" (an empty slot's "worker {}: not
// running" or "worker send: {}"), "worker {} crashed: {}" (a receive
// failure), "worker error: {}" (an Err reply), "worker: unexpected Pong". A
// slot that failed is replaced (respawn_worker).
// `interrupted`, when given, is asked every few milliseconds while replies
// are owed: once it says yes, every worker still at work is ended (its slot
// is made anew at the next batch), `*stopped` is set and the batch fails.
Result<std::vector<TaskOutcome>, std::string> run_worker_batch(WorkerPool& pool, const std::vector<WorkerTask>& tasks,
                                                               const std::function<bool()>& interrupted = {},
                                                               bool* stopped = nullptr);

}  // namespace brisel::kiln::nd
