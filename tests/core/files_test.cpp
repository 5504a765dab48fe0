/*
 * Exercises the file helpers, each test in a fresh temporary folder. write_file_atomic replaces a
 * file whole through a dot-named temporary sibling that is renamed over the target, and
 * remove_atomic_write_temporaries later sweeps leftover siblings of that name shape. read_file,
 * append_line and lies_below are checked alongside, and one test covers the id generators whose
 * hex output forms those temporary names.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/regex.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;

namespace {

// Returns a folder's file names sorted, so tests can compare listings whatever order the directory
// yields them in.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  tavirel_test::TempDir dir;
  const auto path = dir / "state.json";
  write_file_atomic(path, "first");
  EXPECT_EQ(read_file(path), "first");
  // The explicit length keeps the embedded zero byte and the byte after it, which checks that
  // writes are binary.
  write_file_atomic(path, std::string("second\0x", 8));
  EXPECT_EQ(read_file(path), std::string("second\0x", 8));
  // The third argument sets the permission bits of the new file; stat checks them with the
  // file-type bits masked off.
  write_file_atomic(dir / "secret.env", "K=V\n", 0600);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the two targets are left, so no temporary file outlives a successful write.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"secret.env", "state.json"}));
}

TEST(Files, FailedAtomicWriteThrowsAndKeepsTheOldFile) {
  tavirel_test::TempDir dir;
  // A missing parent folder is an error rather than being created on demand, unlike with
  // append_line.
  EXPECT_THROW(write_file_atomic(dir / "absent" / "x.json", "data"), std::runtime_error);
  // The target is a folder: the rename fails, the temporary file must go.
  fs::create_directories(dir / "taken");
  tavirel_test::write_text(dir / "taken" / "inside", "keep");
  EXPECT_THROW(write_file_atomic(dir / "taken", "data"), std::runtime_error);
  // Nothing but the folder remains, so the temporary file was removed after the rename failed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(dir / "taken" / "inside"), "keep");
}

TEST(Files, ConcurrentWritersNeverLeaveAPartialFile) {
  tavirel_test::TempDir dir;
  const auto path = dir / "doc.txt";
  const std::string a(200000, 'a'), b(300000, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) write_file_atomic(path, i % 2 ? a : b);
    });
  for (auto& t : writers) t.join();
  const std::string content = read_file(path);
  // Whichever rename comes last wins, and its content is whole.
  EXPECT_TRUE(content == a || content == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.txt"});
}

TEST(Files, ReadFileNamesTheMissingPath) {
  tavirel_test::TempDir dir;
  try {
    read_file(dir / "nope.txt");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The error message must name the missing file.
    EXPECT_NE(std::string(e.what()).find("nope.txt"), std::string::npos);
  }
}

TEST(Files, AppendLineCreatesTheFolderAndAppends) {
  tavirel_test::TempDir dir;
  const auto path = dir / "logs" / "deep" / "run.log";
  append_line(path, "one");
  // Each call adds one line ending in a newline; non-ASCII text is stored as given.
  append_line(path, "二");
  EXPECT_EQ(read_file(path), "one\n二\n");
}

TEST(Ids, RandomAndTimeStampedIds) {
  const Regex hex("[0-9a-f]*");
  // Lengths 0, 1 and 7 check that random_hex gives exactly the number of digits asked for, odd
  // counts included, all in lower case.
  for (std::size_t n : {0u, 1u, 7u, 32u}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_TRUE(hex.full_match(h)) << h;
  }
  std::set<std::string> seen;
  // 32 hex digits, with the version digit 4 at index 12 and a variant digit of 8, 9, a or b at
  // index 16.
  const Regex uuid("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 100; ++i) {
    const std::string u = uuid_hex();
    EXPECT_TRUE(uuid.full_match(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  const std::string hyphenated = uuid4();
  EXPECT_TRUE(Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}").full_match(hyphenated))
      << hyphenated;
  EXPECT_TRUE(Regex("\\d{8}T\\d{6}Z").full_match(utc_stamp()));
  const std::string id = timestamped_id();
  EXPECT_TRUE(Regex("\\d{8}T\\d{6}Z-[0-9a-f]{12}").full_match(id)) << id;
  // Two ids made back to back must differ even when their time stamps match.
  EXPECT_NE(timestamped_id(), timestamped_id());
}

TEST(Files, LeftoverTemporariesAreFoundAtAnyDepthAndNothingElse) {
  // A temporary name is a dot, the target's name, .tmp- and exactly twelve lower-case hex digits.
  // A missing leading dot, upper-case digits, or four or thirteen digits do not qualify.
  for (const auto& [name, leftover] : std::vector<std::pair<std::string, bool>>{
           {".status.json.tmp-0123456789ab", true},
           {"..env.local.tmp-abcdefabcdef", true},
           {"status.json.tmp-0123456789ab", false},
           {".status.json.tmp-0123456789AB", false},
           {".status.json.tmp-0123", false},
           {".status.json.tmp-0123456789abc", false},
           {".status.json", false}})
    EXPECT_EQ(is_atomic_write_temporary(name), leftover) << name;

  tavirel_test::TempDir dir;
  const auto deep = dir / "projects" / "p" / "records";
  tavirel_test::write_text(deep / ".jobs.json.tmp-0123456789ab", "half");
  tavirel_test::write_text(dir / ".state.json.tmp-ffffffffffff", "half");
  tavirel_test::write_text(deep / "jobs.json", "[]");
  // A link that merely carries such a name is not ours to remove, nor is what it points at.
  tavirel_test::write_text(dir / "target.json", "keep");
  fs::create_symlink(dir / "target.json", dir / ".target.json.tmp-0123456789ab");
  // Two regular files match, one of them three folders deep. The symlink with a matching name is
  // neither removed nor counted.
  EXPECT_EQ(remove_atomic_write_temporaries(dir.path()), 2u);
  EXPECT_EQ(names_in(deep), (std::vector<std::string>{"jobs.json"}));
  EXPECT_TRUE(fs::is_symlink(dir / ".target.json.tmp-0123456789ab"));
  EXPECT_EQ(read_file(dir / "target.json"), "keep");
  // A missing folder counts as an empty one: zero removed, no exception.
  EXPECT_EQ(remove_atomic_write_temporaries(dir / "missing"), 0u);

  // What write_file_atomic makes is what the sweep removes.
  EXPECT_TRUE(is_atomic_write_temporary(".x.json.tmp-" + random_hex(12)));
}

TEST(Files, LiesBelowComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool below;
  };
  // Whole components are compared. A root equal to the path, with or without a trailing slash, is
  // not below itself, and assets-old is not below assets despite the shared prefix.
  const Case cases[] = {
      {"/data/assets", "/data/assets/audio/a.wav", true},
      {"/data/assets/", "/data/assets/a.wav", true},
      {"/data/assets", "/data/assets/audio/", true},
      {"/data/assets", "/data/assets", false},
      {"/data/assets", "/data/assets/", false},
      {"/data/assets", "/data/assets-old/a.wav", false},
      {"/data/assets", "/data", false},
      {"/", "/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_below(c.root, c.path), c.below) << c.root << " " << c.path;
}

}  // namespace
