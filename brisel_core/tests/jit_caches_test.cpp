// The JIT's two caches on real files: the persistent trace cache (names,
// stored form, the checks that make a file a miss) and the code cache
// (namespace, checked blobs, stale files).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/jit/cache_files.h"
#include "brisel_core/src/jit/code_cache_store.h"
#include "brisel_core/src/jit/trace_codec.h"
#include "brisel_core/src/jit/trace_disk_cache.h"

namespace brisel::jit {
namespace {

namespace fs = std::filesystem;
using K = TraceOpKind;

// Gives each test its own directory and removes it with all its content at the end of the scope,
// also when a failed ASSERT returns early.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer of its own
    // that it can change.
    std::string tmpl = (fs::temp_directory_path() / "brisel-jit-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // Only joins the path; nothing is created, which lets tests name directories that do not exist
  // yet.
  std::string sub(const std::string& name) const { return (fs::path(path) / name).string(); }
  std::string path;
};

// A file that cannot be opened reads as an empty vector, not as an error.
std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Rewriting an existing file keeps its permission bits, so a damaged cache file is not refused for
// its mode instead of its content. The parent directory must already exist.
void write_all(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A loop that counts slot 0 down by one, with the scope, guard and store lists filled so that a
// round trip which drops one of them fails the comparison.
Trace loop_trace(std::uint64_t start) {
  Trace t;
  t.loop_start = start;
  t.ops = {TraceOp::with_operand(K::GuardInt, 0), TraceOp::with_operand(K::LoadLocal, 0), TraceOp::const_int(-1),
           TraceOp::plain(K::AddInt),           TraceOp::with_operand(K::StoreLocal, 0), TraceOp::plain(K::LoopBack)};
  // One offset per operation: the guard shares the offset of the load after it. Validation refuses
  // a trace whose two lists differ in length.
  t.offsets = {start, start, start + 1, start + 2, start + 3, start + 4};
  // With three locals, 0 to 2, slot 3 is the first one past them.
  t.slots = {0, 3};
  t.local_count = 3;
  t.iterations = 1;
  t.scope_inputs = {{"n", -7, 3}};
  t.name_guards = {{"f", 0x7FFB800000000001}};
  t.function_slots = {{1, 0x7FFB800000000002}};
  t.scope_stores = {{"acc", 0}};
  return t;
}

TEST(JitTraceCache, StoresUnderItsNameAndReadsBackEqual) {
  TempDir tmp;
  // Neither cache nor brisel below it exists yet, so the store has to create both levels.
  const TraceDiskCache cache{tmp.sub("cache/brisel"), "0.1.2"};
  // The first number takes 16 hex digits and the second six, both padded with zeros; 10 becomes
  // 00000a.
  EXPECT_EQ(trace_cache_file_name(0x1f, 10), "jit_v118_000000000000001f_00000a");
  const Trace t = loop_trace(255);
  cache.store(1, 255, t);  // creates the missing directory, private
  const std::string file = cache.dir + "/jit_v118_0000000000000001_0000ff";
  ASSERT_TRUE(fs::exists(file));
  struct stat st{};
  ASSERT_EQ(::stat(cache.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The last argument is the local count of the code that asks, and it must match the 3 kept in
  // the trace.
  EXPECT_EQ(cache.load(1, 255, 3), t);
  EXPECT_EQ(cache.load(1, 254, 3), std::nullopt);
  EXPECT_EQ(jit_cache_stats(cache.dir), 1u);
}

TEST(JitTraceCache, StoredFormBytes) {
  std::vector<std::uint8_t> bytes;
  Trace t;
  t.ops = {TraceOp::const_int(-1), TraceOp::fallback(59)};
  encode_trace(bytes, "0.1.2", t);
  // 0x76, the key, kind 0, loop start 0, no name, 0 params, 2 ops.
  const std::vector<std::uint8_t> head = {0x76, 5, '0', '.', '1', '.', '2', 0, 0, 0, 0, 2, 0x00, 0x01, 0x28, 0x3a};
  // Stops the test before the iterator below could run past the end of a shorter encoding.
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // Only the first 16 bytes are pinned above; what follows them is checked by decoding it back.
  auto back = decode_trace(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->trace, t);
}

TEST(JitTraceCache, FilesThatDoNotHoldUpAreMisses) {
  TempDir tmp;
  const std::string dir = tmp.sub("c");
  const std::string name = trace_cache_file_name(1, 255);
  const Trace t = loop_trace(255);

  // Another version key: deleted.
  TraceDiskCache{dir, "0.1.1"}.store(1, 255, t);
  // The version is not part of the file name, so this cache finds the file the other one wrote and
  // has to tell them apart by the key inside.
  const TraceDiskCache cache{dir, "0.1.2"};
  EXPECT_EQ(cache.load(1, 255, 3), std::nullopt);
  EXPECT_FALSE(fs::exists(dir + "/" + name));

  // Cut in the middle of the ops: a miss that stays.
  cache.store(1, 255, t);
  std::vector<std::uint8_t> whole = read_all(dir + "/" + name);
  // Fourteen bytes still hold the whole version key, which ends at byte 6, so the miss comes from
  // the cut and not from a foreign key.
  write_all(dir + "/" + name, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 14));
  EXPECT_EQ(cache.load(1, 255, 3), std::nullopt);
  EXPECT_TRUE(fs::exists(dir + "/" + name));

  // A changed byte (the hash no longer holds), or a trace made for code of
  // another local count: deleted.
  std::vector<std::uint8_t> changed = whole;
  // Byte 14 also lies past the key. The bytes come from the copy read before the cut.
  changed[14] ^= 1;
  write_all(dir + "/" + name, changed);
  EXPECT_EQ(cache.load(1, 255, 3), std::nullopt);
  EXPECT_FALSE(fs::exists(dir + "/" + name));
  // The load above deleted the file, so it is stored again before the next check.
  cache.store(1, 255, t);
  EXPECT_EQ(cache.load(1, 255, 4), std::nullopt);
  EXPECT_FALSE(fs::exists(dir + "/" + name));

  // A file others may write is never read.
  cache.store(1, 255, t);
  ::chmod((dir + "/" + name).c_str(), 0622);
  // Refusing must not delete: the last load of this test succeeds without another store.
  EXPECT_EQ(cache.load(1, 255, 3), std::nullopt);
  ::chmod((dir + "/" + name).c_str(), 0600);
  ::chmod(dir.c_str(), 0770);
  // The file's own mode is back to 0600 here, so the group's write permission on the directory is
  // enough for a miss.
  EXPECT_EQ(cache.load(1, 255, 3), std::nullopt);
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(cache.load(1, 255, 3), t);
}

TEST(JitTraceCache, LoadedTracesAreValidated) {
  Trace t = loop_trace(4);
  EXPECT_TRUE(loaded_trace_valid(t, 4, 3));
  EXPECT_FALSE(loaded_trace_valid(t, 5, 3));
  Trace far = t;
  // 259 would pass for slot 3 if it were cut down to one byte.
  far.ops[1].operand = 3 + 256;
  EXPECT_FALSE(loaded_trace_valid(far, 4, 3));
  Trace ragged = t;
  ragged.offsets.pop_back();
  EXPECT_FALSE(loaded_trace_valid(ragged, 4, 3));
  Trace function = t;
  function.kind = TraceKind::Function;
  EXPECT_FALSE(loaded_trace_valid(function, 4, 3));
  Trace bad_opcode = t;
  bad_opcode.ops.push_back(TraceOp::fallback(200));
  // The offset keeps both lists equally long, so the refusal is not owed to a length mismatch as
  // in the ragged case.
  bad_opcode.offsets.push_back(9);
  EXPECT_FALSE(loaded_trace_valid(bad_opcode, 4, 3));
}

TEST(JitTraceCache, StatsCountTraceFilesOnly) {
  TempDir tmp;
  TraceDiskCache{tmp.path, "0.1.2"}.store(2, 3, loop_trace(3));
  // This name starts with jit_ as well, but belongs to the code cache and must not be counted.
  write_all(tmp.sub("jit_nv118_clx_00"), {1});
  write_all(tmp.sub("other"), {1});
  EXPECT_EQ(jit_cache_stats(tmp.path), 1u);
  EXPECT_EQ(jit_cache_stats(tmp.sub("missing")), 0u);
}

// 32 bytes with a zeroed eight-byte import slot at 8 to 15 and the entry right after it at 16. The
// refusal cases below move these offsets against the size of 32.
backend::MachineCode sample_code() {
  backend::MachineCode code;
  code.bytes.assign(32, 0x90);
  for (int i = 8; i < 16; ++i) code.bytes[static_cast<std::size_t>(i)] = 0;
  code.imports = {{"memo_lookup", 8}};
  code.entry = 16;
  return code;
}

TEST(JitCodeCache, NamespaceAndFiles) {
  // Dots and dashes of the version turn into underscores, and a closing underscore parts it from
  // the key.
  EXPECT_EQ(jit_cache_namespace("1.9.0-r1"), "jit_nv118_cl1_9_0_r1_");
  TempDir tmp;
  const CodeCacheStore store(tmp.sub("d"));
  const std::vector<std::uint8_t> key = {0x0a, 0xff};
  // Each key byte becomes two hex digits, so 0x0a keeps its leading zero.
  EXPECT_EQ(store.file_name(key), store.ns + "0aff");
  EXPECT_EQ(store.file_name({}), store.ns);
  // The directory does not exist yet, and that is a plain miss.
  EXPECT_EQ(store.get(key), std::nullopt);
  store.insert(key, std::vector<std::uint8_t>{1, 2, 3});  // creates the directory
  EXPECT_EQ(store.get(key), (std::vector<std::uint8_t>{1, 2, 3}));

  write_all(tmp.sub("d/jit_native_x"), {1});
  write_all(tmp.sub("d/jit_nv117_cl0_1_0_ab"), {1});
  write_all(tmp.sub("d/jit_v118_0000000000000001_000001"), {1});
  // Both caches may share a directory, so the cleanup has to spare trace files along with entries
  // of the store's own namespace.
  store.remove_stale_entries();
  EXPECT_FALSE(fs::exists(tmp.sub("d/jit_native_x")));
  EXPECT_FALSE(fs::exists(tmp.sub("d/jit_nv117_cl0_1_0_ab")));
  EXPECT_TRUE(fs::exists(tmp.sub("d/jit_v118_0000000000000001_000001")));
  EXPECT_TRUE(fs::exists(tmp.sub("d/" + store.file_name(key))));
  // Nothing a writer leaves behind looks like a cache file.
  for (const auto& e : fs::directory_iterator(tmp.sub("d"))) EXPECT_FALSE(e.path().filename().string().starts_with("tmp"));
}

TEST(JitCodeCache, BlobsAreCheckedBeforeUse) {
  const std::vector<std::uint8_t> key = content_hash(std::vector<std::uint8_t>{7});
  const backend::MachineCode code = sample_code();
  const std::vector<std::uint8_t> blob = encode_code_blob(key, code);
  EXPECT_EQ(decode_code_blob(blob, key), code);

  const std::vector<std::uint8_t> other_key = content_hash(std::vector<std::uint8_t>{8});
  // The blob is intact here; it is refused because it was encoded for another key.
  EXPECT_EQ(decode_code_blob(blob, other_key), std::nullopt);
  // Flips one bit near the front, at the very start, near the end and in the last byte, each time
  // in a fresh copy.
  for (std::size_t i : {std::size_t{0}, std::size_t{10}, blob.size() - 20, blob.size() - 1}) {
    std::vector<std::uint8_t> changed = blob;
    changed[i] ^= 0x40;
    EXPECT_EQ(decode_code_blob(changed, key), std::nullopt) << i;
  }
  EXPECT_EQ(decode_code_blob(std::vector<std::uint8_t>(blob.begin(), blob.end() - 1), key), std::nullopt);

  // Imports outside the code, of unknown names, or entries past the end are
  // refused even with a hash that holds.
  backend::MachineCode outside = code;
  // An eight-byte slot at 28 would end at 36, past the 32 bytes of code.
  outside.imports[0].offset = 28;
  EXPECT_EQ(decode_code_blob(encode_code_blob(key, outside), key), std::nullopt);
  backend::MachineCode unknown = code;
  unknown.imports[0].name = "system";
  EXPECT_EQ(decode_code_blob(encode_code_blob(key, unknown), key), std::nullopt);
  backend::MachineCode entry = code;
  // 32 equals the size, the first offset that is no longer inside the code.
  entry.entry = 32;
  EXPECT_EQ(decode_code_blob(encode_code_blob(key, entry), key), std::nullopt);

  // A bad blob in the store is deleted.
  TempDir tmp;
  const CodeCacheStore store(tmp.path);
  std::vector<std::uint8_t> changed = blob;
  changed[blob.size() - 20] ^= 1;
  // The store takes the bytes as they are; the check happens in load_cached_code, which must run
  // before the get below for the entry to be gone.
  store.insert(key, changed);
  EXPECT_EQ(load_cached_code(store, key), std::nullopt);
  EXPECT_EQ(store.get(key), std::nullopt);
  store.insert(key, blob);
  EXPECT_EQ(load_cached_code(store, key), code);
}

}  // namespace
}  // namespace brisel::jit
