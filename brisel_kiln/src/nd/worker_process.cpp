#include "brisel_kiln/src/nd/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>
#include <utility>
#include <variant>

#include "brisel_core/src/common/private_dir.h"

extern char** environ;

namespace brisel::kiln::nd {
namespace worker_process_detail {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr auto kCloseGrace = std::chrono::seconds(2);

std::string errno_text(int e) { return std::strerror(e); }

// A write to a worker that has gone raises SIGPIPE, which would end the
// process: while one is alive it is held back on this thread, and a pending
// one is taken before the old mask returns.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigpending(&before_);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    if (!sigismember(&before_, SIGPIPE)) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_, old_, before_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<void, std::string> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  SigpipeHeld held;
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::vector<std::uint8_t> frame_of_request(const WorkerRequest& request) {
  std::vector<std::uint8_t> payload;
  encode_request(request, payload);
  return frame_of(payload);
}

std::uint32_t frame_length(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string too_large(std::uint32_t n) {
  return "worker recv: message too large: " + std::to_string(n) + " bytes (max " + std::to_string(kMaxWorkerMessage) +
         ")";
}

// A complete frame at the front of `buffer` (from `at`), decoded and taken
// off; nothing while the frame is incomplete.
std::optional<Result<WorkerReply, std::string>> take_frame(std::vector<std::uint8_t>& buffer, std::size_t& at) {
  const std::size_t have = buffer.size() - at;
  if (have < 4) return std::nullopt;
  const std::uint32_t n = frame_length(buffer.data() + at);
  if (n > kMaxWorkerMessage) return Result<WorkerReply, std::string>(unexpected(too_large(n)));
  if (have - 4 < n) return std::nullopt;
  auto reply = decode_reply(std::span<const std::uint8_t>(buffer.data() + at + 4, n));
  at += 4 + n;
  if (at == buffer.size()) {
    buffer.clear();
    at = 0;
  }
  if (!reply) return Result<WorkerReply, std::string>(unexpected("worker recv: " + reply.error().message));
  return Result<WorkerReply, std::string>(std::move(*reply));
}

// One read into `buffer`: false at the end of the stream.
Result<bool, std::string> fill(int fd, std::vector<std::uint8_t>& buffer) {
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    const ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return unexpected("worker recv: " + errno_text(errno));
    buffer.insert(buffer.end(), chunk, chunk + r);
    return r > 0;
  }
}

// Why the opened file `fd` (found as `path`) may not be run as a worker.
std::optional<std::string> unsafe_program(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others";
  if (::access(path.c_str(), X_OK) != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return "not executable";
  if (auto dir = unsafe_parent_directory(path, st)) return dir;
  return std::nullopt;
}

// The file at `path` opened and checked, or nothing.
std::shared_ptr<const ProgramFile> open_program(const std::string& path, std::string* why = nullptr) {
  if (path.empty() || path[0] != '/') {
    if (why) *why = "not an absolute path";
    return nullptr;
  }
  auto file = std::make_shared<const ProgramFile>(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file->fd < 0) {
    if (why) *why = errno_text(errno);
    return nullptr;
  }
  if (auto bad = unsafe_program(file->fd, path)) {
    if (why) *why = *bad;
    return nullptr;
  }
  return file;
}

}  // namespace worker_process_detail

using namespace worker_process_detail;

ProgramFile::~ProgramFile() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> unsafe_worker_path(const std::string& path) {
  std::string why;
  if (open_program(path, &why)) return std::nullopt;
  return why;
}

std::optional<WorkerCommand> find_worker_command() {
  if (const char* named = std::getenv("BRISEL_WORKER_BIN"); named && named[0]) {
    if (auto file = open_program(named)) return WorkerCommand{{named}, std::move(file)};
  }
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (exe.parent_path() / "brisel").string();
    if (auto file = open_program(beside)) return WorkerCommand{{beside}, std::move(file)};
  }
  return std::nullopt;
}

Worker::Worker(Worker&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      buffer_(std::move(o.buffer_)),
      buffered_at_(std::exchange(o.buffered_at_, 0)) {}

Worker::~Worker() {
  close_fd(in_);
  close_fd(out_);
  reap(false);
}

void Worker::reap(bool wait_first) {
  if (pid_ <= 0) return;
  int status = 0;
  if (wait_first) {
    const auto until = std::chrono::steady_clock::now() + kCloseGrace;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Result<void, std::string> Worker::send(const WorkerRequest& request) {
  const std::vector<std::uint8_t> frame = frame_of_request(request);
  auto r = write_all(in_, frame.data(), frame.size());
  if (!r) return unexpected("worker send: " + r.error());
  return {};
}

Result<WorkerReply, std::string> Worker::recv() {
  for (;;) {
    if (auto reply = take_frame(buffer_, buffered_at_)) return std::move(*reply);
    const bool at_start = buffer_.size() - buffered_at_ < 4;
    BRISEL_TRY(more, fill(out_, buffer_));
    if (!more) {
      if (at_start) return unexpected(std::string("worker: unexpected EOF"));
      return unexpected(std::string("worker recv: failed to fill whole buffer"));
    }
  }
}

void Worker::close() {
  if (in_ >= 0) {
    const std::vector<std::uint8_t> frame = frame_of_request(RequestShutdown{});
    (void)write_all(in_, frame.data(), frame.size());
  }
  close_fd(in_);
  reap(true);
  close_fd(out_);
}

// The process with its pipes, before the handshake.
Result<Worker, std::string> start_worker_process(const WorkerCommand& command) {
  if (command.argv.empty()) return unexpected(std::string("failed to spawn worker: no command"));
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return unexpected("failed to spawn worker: " + errno_text(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return unexpected("failed to spawn worker: " + errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // A checked program runs from its opened file: "/proc/self/fd/N" in the
  // child names the same file, and the descriptor stays open across the
  // exec there (a dup2 onto itself clears close-on-exec in the child
  // only) so that an interpreted program's interpreter can read it too.
  std::string program = command.argv[0];
  if (command.file && command.file->fd > 2) {
    program = "/proc/self/fd/" + std::to_string(command.file->fd);
    posix_spawn_file_actions_adddup2(&actions, command.file->fd, command.file->fd);
  }
  std::vector<std::string> args = command.argv;
  args.push_back("worker");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is used as it is, never
  // searched for.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return unexpected("failed to spawn worker: " + errno_text(rc));
  }
  return Worker(pid, to_child[1], from_child[0]);
}

// The answer to the Ping already sent.
Result<void, std::string> expect_pong(Worker& worker) {
  BRISEL_TRY(reply, worker.recv());
  if (!std::holds_alternative<ReplyPong>(reply))
    return unexpected("worker: expected Pong, got " + reply_debug_text(reply));
  return {};
}

Result<Worker, std::string> spawn_worker(const WorkerCommand& command) {
  BRISEL_TRY(worker, start_worker_process(command));
  BRISEL_TRY_VOID(worker.send(RequestPing{}));
  BRISEL_TRY_VOID(expect_pong(worker));
  return worker;
}

// All processes first, then every handshake: the workers start up side by
// side, not one after another.
Result<WorkerPool, std::string> start_worker_pool(const WorkerCommand& command, std::size_t size) {
  WorkerPool pool{command, {}, 0};
  Result<void, std::string> failed;
  for (std::size_t i = 0; i < size && failed; ++i) {
    auto w = start_worker_process(command);
    if (!w) failed = unexpected(std::move(w.error()));
    else pool.slots.emplace_back(std::move(*w));
  }
  for (auto& slot : pool.slots) {
    if (!failed) break;
    failed = slot->send(RequestPing{});
  }
  for (auto& slot : pool.slots) {
    if (!failed) break;
    failed = expect_pong(*slot);
  }
  if (!failed) {
    for (auto& slot : pool.slots) slot->close();
    return unexpected(std::move(failed.error()));
  }
  return pool;
}

Result<void, std::string> respawn_worker(WorkerPool& pool, std::size_t i) {
  if (pool.slots[i]) pool.slots[i]->close();
  pool.slots[i].reset();
  BRISEL_TRY(w, spawn_worker(pool.command));
  pool.slots[i].emplace(std::move(w));
  return {};
}

Result<std::vector<TaskOutcome>, std::string> run_worker_batch(WorkerPool& pool, const std::vector<WorkerTask>& tasks,
                                                               const std::function<bool()>& interrupted, bool* stopped) {
  const std::size_t w = pool.slots.size();
  if (w == 0) return std::vector<TaskOutcome>(tasks.size(), std::string("worker pool: no workers"));
  if (tasks.empty()) return std::vector<TaskOutcome>{};
  struct Lane {
    std::vector<std::uint8_t> out;
    std::size_t sent = 0;
    std::size_t owed = 0;
    // Each reply in turn: the value of an Ok, or the failure of an Err or
    // a Pong.
    std::deque<std::variant<FrozenValue, std::string>> replies;
    std::vector<std::uint8_t> in;
    std::size_t in_at = 0;
    // Why the lane stopped before its replies were all read.
    std::optional<std::string> failure;
  };
  std::vector<Lane> lanes(w);
  std::vector<std::size_t> slot_of(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::size_t s = (pool.next + i) % w;
    slot_of[i] = s;
    if (!pool.slots[s]) {
      if (!lanes[s].failure) {
        lanes[s].failure = "worker " + std::to_string(s) + " send failed: worker " + std::to_string(s) + ": not running";
      }
      continue;
    }
    std::vector<std::uint8_t> frame = frame_of_request(tasks[i]);
    lanes[s].out.insert(lanes[s].out.end(), frame.begin(), frame.end());
    ++lanes[s].owed;
  }
  SigpipeHeld held;
  for (std::size_t s = 0; s < w; ++s) {
    if (lanes[s].owed && !lanes[s].failure) ::fcntl(pool.slots[s]->input_fd(), F_SETFL, O_NONBLOCK);
  }
  // Writes and reads together, until every lane has sent its tasks and
  // read every reply it owes (or failed): a worker's replies are read even
  // while its tasks are still going out, so neither pipe stays full.
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> lane_of;
    for (std::size_t s = 0; s < w; ++s) {
      Lane& l = lanes[s];
      if (l.failure) continue;
      if (l.sent < l.out.size()) {
        fds.push_back({pool.slots[s]->input_fd(), POLLOUT, 0});
        lane_of.push_back(s);
      }
      if (l.owed) {
        fds.push_back({pool.slots[s]->output_fd(), POLLIN, 0});
        lane_of.push_back(s);
      }
    }
    if (fds.empty()) break;
    if (interrupted && interrupted()) {
      // Ended, not asked to stop: a worker inside a long element would
      // answer only when it is done.
      for (std::size_t s = 0; s < w; ++s) {
        if (lanes[s].owed || lanes[s].sent < lanes[s].out.size()) pool.slots[s].reset();
      }
      pool.next = (pool.next + tasks.size()) % w;
      if (stopped) *stopped = true;
      return unexpected(std::string("interrupted"));
    }
    const int ready = ::poll(fds.data(), fds.size(), interrupted ? 20 : -1);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::string why = "worker recv: " + errno_text(errno);
      for (std::size_t s = 0; s < w; ++s) {
        if (!lanes[s].failure && lanes[s].owed) lanes[s].failure = "worker " + std::to_string(s) + " crashed: " + why;
      }
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      const std::size_t s = lane_of[k];
      Lane& l = lanes[s];
      if (l.failure || !fds[k].revents) continue;
      if (fds[k].events == POLLOUT) {
        const ssize_t n = ::write(fds[k].fd, l.out.data() + l.sent, l.out.size() - l.sent);
        if (n > 0) {
          l.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          l.failure = "worker " + std::to_string(s) + " send failed: worker send: " + errno_text(errno);
        }
        continue;
      }
      auto more = fill(fds[k].fd, l.in);
      if (!more || !*more) {
        l.failure = "worker " + std::to_string(s) + " crashed: " +
                    (more ? std::string("worker: unexpected EOF") : std::move(more.error()));
        continue;
      }
      while (l.owed) {
        auto reply = take_frame(l.in, l.in_at);
        if (!reply) break;
        if (!*reply) {
          l.failure = "worker " + std::to_string(s) + " crashed: " + std::move(reply->error());
          break;
        }
        --l.owed;
        if (auto* ok = std::get_if<ReplyOk>(&**reply)) {
          l.replies.emplace_back(std::move(ok->value));
        } else if (auto* err = std::get_if<ReplyErr>(&**reply)) {
          // The rest is still read, so that nothing stays owed.
          l.replies.emplace_back("worker error: " + err->message);
        } else {
          l.replies.emplace_back(std::string("worker: unexpected Pong"));
        }
      }
    }
  }
  pool.next = (pool.next + tasks.size()) % w;
  // A lane that failed may still owe replies: its worker is replaced, so no
  // stale reply reaches a later batch.
  for (std::size_t s = 0; s < w; ++s) {
    if (lanes[s].failure) {
      (void)respawn_worker(pool, s);
    } else if (pool.slots[s] && (lanes[s].owed || lanes[s].sent)) {
      ::fcntl(pool.slots[s]->input_fd(), F_SETFL, 0);
    }
  }
  // The outcomes in element order; a lane's tasks past its last reply have
  // its failure.
  std::vector<TaskOutcome> out;
  out.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Lane& l = lanes[slot_of[i]];
    if (l.replies.empty()) {
      out.emplace_back(l.failure.value_or("worker " + std::to_string(slot_of[i]) + " crashed"));
      continue;
    }
    out.push_back(std::move(l.replies.front()));
    l.replies.pop_front();
  }
  return out;
}

}  // namespace brisel::kiln::nd
