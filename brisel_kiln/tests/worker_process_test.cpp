// Worker processes against fake workers: the handshake's and the receive's
// failures (shell scripts that write fixed bytes), and batches over this
// test binary itself started as an echo worker (BRISEL_FAKE_WORKER set).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brisel_kiln/src/nd/worker_process.h"

namespace brisel::kiln::nd {
namespace {

// ---- the echo worker ---------------------------------------------------------------
// Ping -> Pong; a task -> Ok(seed * 2) for an Int seed, Err for the seed -1,
// a 1 KB string with BRISEL_FAKE_WORKER=big; Shutdown or the end of input
// ends it. Noise on standard error must not disturb anything.

bool read_exact(std::uint8_t* p, std::size_t n) {
  while (n) {
    // A pipe may hand over fewer bytes than asked for, so p and n move on by r until n reaches 0.
    // End of input and a read error both give false, which makes the worker exit.
    const ssize_t r = ::read(0, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void write_reply(const WorkerReply& reply) {
  std::vector<std::uint8_t> payload;
  encode_reply(reply, payload);
  const auto frame = frame_of(payload);
  std::size_t at = 0;
  while (at < frame.size()) {
    const ssize_t w = ::write(1, frame.data() + at, frame.size() - at);
    if (w <= 0) ::_exit(1);
    at += static_cast<std::size_t>(w);
  }
}

// Serves one request at a time: length, payload, decode, reply. It leaves through _exit because it
// runs during static initialization, and the exit handlers of the test binary must not run in a
// worker.
[[noreturn]] void echo_worker(const std::string& mode) {
  std::fprintf(stderr, "echo worker up\n");
  for (;;) {
    std::uint8_t head[4];
    if (!read_exact(head, 4)) ::_exit(0);
    // The length is little-endian: bytes 1, 0, 0, 0 mean 1. The top byte is cast first, because a
    // byte of 128 or more, promoted to int and shifted by 24, would reach the sign bit.
    const std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    std::vector<std::uint8_t> payload(n);
    if (!read_exact(payload.data(), n)) ::_exit(0);
    auto request = decode_request(payload);
    if (!request || std::holds_alternative<RequestShutdown>(*request)) ::_exit(0);
    if (std::holds_alternative<RequestPing>(*request)) {
      write_reply(ReplyPong{});
      continue;
    }
    const auto& seed = std::get<WorkerTask>(*request).seed;
    // A seed of another kind counts as 0.
    const std::int64_t x = seed.kind() == freeze::FrozenKind::Int ? std::get<std::int64_t>(seed.v) : 0;
    if (x == -1) write_reply(ReplyErr{"bad seed"});
    else if (mode == "big") write_reply(ReplyOk{FrozenValue::string(std::string(1024, 'a') + std::to_string(x))});
    else write_reply(ReplyOk{FrozenValue::integer(x * 2)});
  }
}

// Before main: the binary started as a worker serves and never runs tests.
const bool serving = [] {
  // The presence of the variable decides, and its value becomes the mode. echo_worker never
  // returns, so main is not reached; a test run started with the variable already set would become
  // a worker itself.
  if (const char* mode = std::getenv("BRISEL_FAKE_WORKER")) echo_worker(mode);
  return false;
}();

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The mode travels in the environment, as argv holds only the binary's path. It must stay set for
// as long as a pool may start workers, respawns included.
WorkerCommand echo_command(const char* mode = "echo") {
  ::setenv("BRISEL_FAKE_WORKER", mode, 1);
  return WorkerCommand{{self_path()}};
}

std::vector<WorkerTask> tasks_of(const std::vector<std::int64_t>& seeds) {
  std::vector<WorkerTask> out;
  for (auto s : seeds) {
    WorkerTask t;
    t.body = {1, 2, 3};
    t.params = {"x"};
    t.seed = FrozenValue::integer(s);
    out.push_back(std::move(t));
  }
  return out;
}

// The descriptor that opendir itself holds is counted too, but in each call alike, so two counts
// can still be compared.
std::size_t open_fds() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// waitpid fails with ECHILD once the child has been waited for. A running child gives 0 and a
// zombie gives its pid, so both count as not reaped, though for a zombie this call does the
// reaping.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class WorkerProcessTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a leftover variable would reach later tests.
  // remove_all does nothing when a test never made the directory.
  void TearDown() override {
    ::unsetenv("BRISEL_FAKE_WORKER");
    std::filesystem::remove_all(dir_);
  }

  // A fake worker: a shell script, mode 0700, in a fresh directory.
  WorkerCommand script(const std::string& body) {
    std::filesystem::create_directories(dir_);
    const std::string path = dir_ + "/fake" + std::to_string(++count_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything can run it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return WorkerCommand{{path}};
  }

  std::string dir_ = std::filesystem::temp_directory_path().string() + "/brisel_worker_test_" +
                     std::to_string(::getpid());
  int count_ = 0;
};

// ---- handshake and receive failures -------------------------------------------------

TEST_F(WorkerProcessTest, HandshakeFailuresNameTheirCause) {
  // Each script but the first prints fixed bytes in octal. In the second case the length is 3,
  // then 0 stands for Ok, 0 for Int, and \012 is 10, which reads back as 5. In the third the
  // length bytes 1, 0, 0, 4 make 1 + 4 * 16777216 = 67108865, one over the bound. The trailing cat
  // keeps the input open, so the Ping can be written.
  const struct {
    const char* script;
    std::string message;
  } cases[] = {
      // Output closed at once (input kept open, so the Ping can be written).
      {"exec >&-; cat >/dev/null", "worker: unexpected EOF"},
      {"printf '\\003\\000\\000\\000\\000\\000\\012'; cat >/dev/null", "worker: expected Pong, got Ok(Int(5))"},
      {"printf '\\001\\000\\000\\004'; cat >/dev/null",
       "worker recv: message too large: 67108865 bytes (max 67108864)"},
      {"printf '\\000\\000\\000\\000'; cat >/dev/null", "worker recv: Hit the end of buffer, expected more data"},
      {"printf '\\001\\000\\000\\000\\003'; cat >/dev/null",
       "worker recv: Failed to decode: the variant index names no message"},
      {"printf '\\003\\000\\000\\000\\000'; exec >&-; cat >/dev/null", "worker recv: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto w = spawn_worker(script(c.script));
    ASSERT_FALSE(w) << c.script;
    EXPECT_EQ(w.error(), c.message) << c.script;
  }
}

TEST_F(WorkerProcessTest, AMissingCommandFailsToSpawn) {
  auto w = spawn_worker(WorkerCommand{{dir_ + "/nowhere"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "failed to spawn worker: No such file or directory");
}

TEST_F(WorkerProcessTest, PongFramesAndTheBoundAreExact) {
  std::vector<std::uint8_t> payload;
  encode_reply(ReplyPong{}, payload);
  // The length counts the payload only, not its own 4 bytes: Pong is the single byte 2, and the Ok
  // below has 3 payload bytes in a frame of 7.
  EXPECT_EQ(frame_of(payload), (std::vector<std::uint8_t>{1, 0, 0, 0, 2}));
  payload.clear();
  encode_reply(ReplyOk{FrozenValue::integer(0)}, payload);
  EXPECT_EQ(frame_of(payload), (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0}));
  payload.clear();
  encode_request(RequestPing{}, payload);
  EXPECT_EQ(frame_of(payload), (std::vector<std::uint8_t>{1, 0, 0, 0, 2}));
  // A task round-trips, struct definitions and all.
  WorkerTask t = tasks_of({7})[0];
  t.captures.emplace_back("k", FrozenValue::string("v"));
  t.structs.push_back(StructDef{"P", {FieldDef{"x", true, FrozenValue::integer(1), ::brisel::vm::TypeSpec::named("P")}},
                                {ExportedFunction{"m", {9}, {"self"}, false}}});
  t.globals.emplace_back("g", FrozenValue::boolean(true));
  payload.clear();
  encode_request(t, payload);
  auto back = decode_request(payload);
  ASSERT_TRUE(back);
  const auto& u = std::get<WorkerTask>(*back);
  EXPECT_EQ(u.body, t.body);
  EXPECT_EQ(u.structs.at(0).fields.at(0).type, t.structs[0].fields[0].type);
  EXPECT_EQ(u.structs.at(0).methods.at(0).params, t.structs[0].methods[0].params);
  EXPECT_EQ(freeze::debug_text(u.globals.at(0).second), "Bool(true)");
}

// ---- the worker command ---------------------------------------------------------------

TEST_F(WorkerProcessTest, OnlySafeFilesAreWorkerCommands) {
  const std::string path = script("exit 0").argv[0];
  EXPECT_FALSE(unsafe_worker_path(path));
  EXPECT_TRUE(unsafe_worker_path("fake1"));  // relative
  ::chmod(path.c_str(), 0720);
  EXPECT_EQ(unsafe_worker_path(path), "writable by others");
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(unsafe_worker_path(path), "not executable");
  EXPECT_TRUE(unsafe_worker_path(dir_));

  ::chmod(path.c_str(), 0700);
  ::setenv("BRISEL_WORKER_BIN", path.c_str(), 1);
  auto found = find_worker_command();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->argv, std::vector<std::string>{path});
  ::chmod(path.c_str(), 0702);  // world-writable: refused, and nothing else is searched
  found = find_worker_command();
  EXPECT_TRUE(!found || found->argv[0] != path);
  ::unsetenv("BRISEL_WORKER_BIN");
}

TEST_F(WorkerProcessTest, AFoundCommandRunsTheFileThatWasChecked) {
  // Answers the Ping with a Pong, then waits for its input to end.
  const std::string path = script("printf '\\001\\000\\000\\000\\002'; cat >/dev/null").argv[0];
  ::setenv("BRISEL_WORKER_BIN", path.c_str(), 1);
  auto found = find_worker_command();
  ::unsetenv("BRISEL_WORKER_BIN");
  ASSERT_TRUE(found && found->file);
  // Another file put under the checked name afterwards is never run.
  const std::string other = script("exit 0").argv[0];
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  for (int i = 0; i < 2; ++i) {  // the first worker and a respawn alike
    // Were the replacement run, it would exit without a Pong and spawn_worker would fail, so
    // success shows which file ran. BRISEL_WORKER_BIN is already unset, so only what `found` holds
    // can lead to it.
    auto w = spawn_worker(*found);
    ASSERT_TRUE(w) << w.error();
    w->close();
  }
}

TEST_F(WorkerProcessTest, ACommandInADirectoryOthersMayWriteIsRefused) {
  const std::string path = script("exit 0").argv[0];
  ::chmod(dir_.c_str(), 0777);
  // The file itself still has mode 0700, but whoever may write the directory could put another
  // file under its name. The sticky bit below stops other ordinary users from renaming or removing
  // it.
  EXPECT_EQ(unsafe_worker_path(path), "the directory " + dir_ + " is writable by others");
  ::chmod(dir_.c_str(), 01777);  // sticky, and the file is ours
  EXPECT_FALSE(unsafe_worker_path(path));
  ::chmod(dir_.c_str(), 0755);
}

// ---- batches -----------------------------------------------------------------------

// A task's result in debug text, or its failure.
std::string text_of(const TaskOutcome& outcome) {
  if (const auto* f = std::get_if<FrozenValue>(&outcome)) return freeze::debug_text(*f);
  return "failed: " + std::get<std::string>(outcome);
}

TEST_F(WorkerProcessTest, BatchesKeepTheirOrderAndRotate) {
  auto pool = start_worker_pool(echo_command(), 3);
  ASSERT_TRUE(pool) << pool.error();
  auto r = run_worker_batch(*pool, tasks_of({1, 2}));
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of((*r)[0]) + text_of((*r)[1]), "Int(2)Int(4)");
  // Two tasks starting at slot 0 take slots 0 and 1, so the next batch begins at slot 2. Four more
  // tasks bring it to (2 + 4) mod 3 = 0.
  EXPECT_EQ(pool->next, 2u);
  r = run_worker_batch(*pool, tasks_of({5, 6, 7, 8}));
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of((*r)[3]), "Int(16)");
  EXPECT_EQ(pool->next, 0u);
  EXPECT_TRUE(run_worker_batch(*pool, {}));
}

// The echo worker finishes writing a reply before it reads the next task, and the replies come to
// about 10 MB, far more than a pipe holds. A pool that sent all its tasks before reading could
// block on a worker that is itself blocked on its output.
TEST_F(WorkerProcessTest, ManyLargeRepliesDoNotDeadlock) {
  auto pool = start_worker_pool(echo_command("big"), 2);
  ASSERT_TRUE(pool) << pool.error();
  std::vector<std::int64_t> seeds;
  for (int i = 0; i < 10000; ++i) seeds.push_back(i);
  auto r = run_worker_batch(*pool, tasks_of(seeds));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 10000u);
  EXPECT_EQ(std::get<std::string>(std::get<FrozenValue>((*r)[9999]).v), std::string(1024, 'a') + "9999");
}

TEST_F(WorkerProcessTest, AnErrIsItsTasksOutcomeAndLeavesNoStaleReplies) {
  auto pool = start_worker_pool(echo_command(), 2);
  ASSERT_TRUE(pool) << pool.error();
  const pid_t first = pool->slots[0]->pid();
  // With two slots, tasks 0, 2 and 4 go to the worker that sends the Err, so the value at index 4
  // shows that it went on serving. In the second batch a reply left unread would show up as a
  // wrong number.
  auto r = run_worker_batch(*pool, tasks_of({-1, 1, 2, 3, 4}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ(std::get<std::string>((*r)[0]).rfind("worker error: ", 0), 0u);
  EXPECT_EQ(text_of((*r)[1]) + text_of((*r)[4]), "Int(2)Int(8)");  // the other tasks have their results
  EXPECT_EQ(pool->slots[0]->pid(), first);                         // an Err keeps its worker
  r = run_worker_batch(*pool, tasks_of({10, 11}));
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of((*r)[0]) + text_of((*r)[1]), "Int(20)Int(22)");
}

TEST_F(WorkerProcessTest, AKilledWorkerIsRespawnedAndNothingLeaks) {
  const std::size_t fds_before = open_fds();
  std::vector<pid_t> pids;
  {
    auto pool = start_worker_pool(echo_command(), 2);
    ASSERT_TRUE(pool) << pool.error();
    // The worker is killed while idle. In the next batch task 1 falls to it and fails, while tasks
    // 0 and 2 go to slot 0 and succeed.
    const pid_t victim = pool->slots[1]->pid();
    ::kill(victim, SIGKILL);
    auto failed = run_worker_batch(*pool, tasks_of({1, 2, 3}));
    ASSERT_TRUE(failed);
    EXPECT_EQ(text_of((*failed)[0]) + text_of((*failed)[2]), "Int(2)Int(6)");
    EXPECT_EQ(std::get<std::string>((*failed)[1]).rfind("worker 1 crashed: ", 0), 0u);
    ASSERT_TRUE(pool->slots[1]);
    EXPECT_NE(pool->slots[1]->pid(), victim);
    EXPECT_TRUE(reaped(victim));
    auto r = run_worker_batch(*pool, tasks_of({1, 2, 3}));
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of((*r)[2]), "Int(6)");
    // The pids are noted before the workers are closed, and the pool leaves its scope before the
    // descriptors are counted, so nothing it still holds is taken for a leak.
    for (auto& slot : pool->slots) {
      pids.push_back(slot->pid());
      slot->close();
    }
  }
  for (pid_t p : pids) EXPECT_TRUE(reaped(p));
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace
}  // namespace brisel::kiln::nd
