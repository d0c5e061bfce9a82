/*
 * Tests the document store against a real temporary directory. Each test builds a Sandbox (a root
 * plus an "outside" sibling holding "secret"), lays out files and symbolic links, calls one store
 * function, and compares either the returned value or the printed error, usually from a table of
 * cases with SCOPED_TRACE naming the failing row. The pattern tests check translate_pattern
 * directly and then run grep on a one-line file. The last test runs two Swapper threads that keep
 * replacing names inside the root with links to the outside while store calls run. It checks that
 * the outside file never changes and is never read.
 */
#include "lib/docstore/docstore.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/docstore/docstore_internal.h"

namespace docstore {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A temporary directory holding the document root "root" and a directory
// "outside" next to it with the file "secret" (contents "SECRET").
class Sandbox {
 public:
  // mkdtemp fills in the "XXXXXX" in place, so it needs the string's writable buffer. The store is
  // created last because create throws when the root is missing, and "outside/secret" must already
  // exist for the tests that try to reach it.
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "docstore-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    // Canonicalised so that root() compares equal to store().root, which create canonicalises. A
    // temporary directory reached through a symbolic link would otherwise give two different
    // spellings of the same place.
    base_ = fs::canonical(pattern);
    fs::create_directory(base_ / "root");
    fs::create_directory(base_ / "outside");
    put(base_ / "outside" / "secret", "SECRET");
    store_ = create(base_ / "root");
  }
  ~Sandbox() {
    // The error_code overload keeps the destructor from throwing. A failed cleanup leaves the
    // directory behind rather than aborting the test run.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Copies are refused because each copy's destructor would remove the same base_ directory.
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const Store& store() const { return store_; }
  fs::path root() const { return base_ / "root"; }
  fs::path outside() const { return base_ / "outside"; }
  fs::path base() const { return base_; }

  // Writes a file below the root (creating its directories).
  void file(const std::string& rel, const std::string& text) const {
    // For a top-level name the parent is the root itself, which already exists; create_directories
    // then does nothing and reports no error.
    fs::create_directories((root() / rel).parent_path());
    put(root() / rel, text);
  }
  // Makes a symbolic link rel below the root pointing at target.
  void link(const std::string& rel, const fs::path& target) const {
    fs::create_directories((root() / rel).parent_path());
    // The target is stored as given, so a relative target such as "a.txt" or ".." is resolved from
    // the link's own directory, not from the working directory.
    fs::create_symlink(target, root() / rel);
  }

  // Binary mode and trunc write the text byte for byte over any old contents. Embedded zero bytes
  // and "\xff" survive, because the string is written with its full size.
  static void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path base_;
  Store store_;
};

// The printed form of a result's error, or "ok".
template <typename T>
std::string outcome(const Result<T>& r) {
  // "ok" lets one EXPECT_EQ cover both the success case and every error kind.
  return r.ok() ? "ok" : error_to_string(r.error());
}

// A std::set gives the names in sorted order, so ElementsAre checks do not depend on the order in
// which the directory lists its entries.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Each error kind prints as its label, a colon and a space, then its payload unchanged.
TEST(Docstore, ErrorToStringPrintsEachKind) {
  struct Case {
    Error error;
    std::string printed;
  } cases[] = {
      {Path_traversal{"../x"}, "path traversal: ../x"},
      {Not_found{"a/b"}, "not found: a/b"},
      {Permission_denied{"p"}, "permission denied: p"},
      {Invalid_pattern{"missing closing parenthesis"},
       "invalid pattern: missing closing parenthesis"},
      {Io_error{"Is a directory"}, "i/o error: Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_to_string(c.error), c.printed);
  }
}

// The alias case resolves the link before the "..": "alias/.." is the base directory, not the
// directory holding the alias. That path therefore leads back to "root".
TEST(Docstore, CreateChecksAndCanonicalisesTheRoot) {
  Sandbox box;
  EXPECT_EQ(box.store().root, box.root());
  fs::create_symlink(box.root(), box.base() / "alias");
  EXPECT_EQ(create(box.base() / "alias" / ".." / "root" / ".").root, box.root());
  EXPECT_EQ(create(box.base() / "alias").root, box.root());

  std::string missing = (box.base() / "nope").string();
  try {
    create(missing);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "docstore root does not exist: " + missing);
  }
  std::string file = (box.outside() / "secret").string();
  try {
    create(file);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "docstore root is not a directory: " + file);
  }
}

// The check is purely textual: "/rx" is outside "/r" because the character after the root must be
// "/" or the end. "/r/../x" counts as inside since nothing is looked up.
TEST(Docstore, WithinRootIsAStringTest) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  } cases[] = {
      {"/r", "/r", true},
      {"/r", "/r/a", true},
      {"/r", "/r/", true},
      {"/r", "/rx", false},
      {"/r", "/", false},
      {"/r/a", "/r", false},
      // Nothing is looked up: ".." is only text here.
      {"/r", "/r/../x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(within_root(c.root, c.path), c.within);
  }
}

// The layout used by the resolution tests.
void make_links(const Sandbox& box) {
  // The layout holds links leading out of the root (to a file, to a directory, and dangling),
  // links staying inside it (absolute, relative, to a directory, and dangling), and "dir/up"
  // pointing back at the root. The tests expect every link used as a path component to be refused,
  // even one whose target lies inside.
  box.file("a.txt", "A");
  box.file("dir/b.txt", "B");
  box.link("link_out_file", box.outside() / "secret");
  box.link("link_out_dir", box.outside());
  box.link("link_in_file", box.root() / "a.txt");
  box.link("link_in_rel", "a.txt");
  box.link("link_in_dir", "dir");
  box.link("dangling_out", box.outside() / "nothing");
  box.link("dangling_in", "nothing");
  box.link("dir/up", "..");
}

// Leading, repeated and "." components collapse, and missing components are allowed
// ("new/deeper/x.txt"). A ".." is accepted only over an existing directory, so "missing/../x" is
// refused even though its text stays inside. The zero-byte case is built with explicit lengths: 3
// bytes of path plus the 16 bytes of "path traversal: " give the 19-byte expected error.
TEST(Docstore, ResolvePathWalksBelowTheRootAndRefusesLinks) {
  Sandbox box;
  make_links(box);
  std::string root = box.root().string();
  struct Case {
    std::string path;
    // The absolute result, or the printed error.
    std::string expected;
  } cases[] = {
      {"a.txt", root + "/a.txt"},
      {"/a.txt", root + "/a.txt"},
      {"//dir///b.txt", root + "/dir/b.txt"},
      {"./dir/./b.txt", root + "/dir/b.txt"},
      {"new.txt", root + "/new.txt"},
      {"new/deeper/x.txt", root + "/new/deeper/x.txt"},
      {"dir/../a.txt", root + "/a.txt"},
      {"", root},
      {"/", root},
      {"dir/..", root},
      {"../secret", "path traversal: ../secret"},
      {"..", "path traversal: .."},
      {"/../outside/secret", "path traversal: /../outside/secret"},
      {"dir/../../outside/secret", "path traversal: dir/../../outside/secret"},
      {"missing/../x", "path traversal: missing/../x"},
      {"missing/../../x", "path traversal: missing/../../x"},
      {std::string("a\0b", 3), std::string("path traversal: a\0b", 19)},
      {"link_out_file", "path traversal: link_out_file"},
      {"link_out_dir", "path traversal: link_out_dir"},
      {"link_out_dir/secret", "path traversal: link_out_dir/secret"},
      {"link_out_dir/new.txt", "path traversal: link_out_dir/new.txt"},
      {"link_in_file", "path traversal: link_in_file"},
      {"link_in_rel", "path traversal: link_in_rel"},
      {"link_in_dir/b.txt", "path traversal: link_in_dir/b.txt"},
      {"link_in_dir/../a.txt", "path traversal: link_in_dir/../a.txt"},
      {"dir/up/a.txt", "path traversal: dir/up/a.txt"},
      {"dangling_out", "path traversal: dangling_out"},
      {"dangling_in", "path traversal: dangling_in"},
      {"a.txt/x", "i/o error: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // On success the value is the absolute path, which is compared as a string against root plus
    // the relative part.
    auto r = resolve_path(box.store(), c.path);
    EXPECT_EQ(r.ok() ? r.value().string() : error_to_string(r.error()), c.expected);
  }
}

// Unlike resolve_path, "a.txt/x" yields not found here, because must_exist reports a non-directory
// component as Not_found. Traversal is still checked first, so "missing/../x" and a dangling link
// give path traversal, not not found.
TEST(Docstore, ResolveExistingNeedsSomethingThere) {
  Sandbox box;
  make_links(box);
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"dir/b.txt", (box.root() / "dir" / "b.txt").string()},
      {"dir", (box.root() / "dir").string()},
      {"nope.txt", "not found: nope.txt"},
      {"missing/x", "not found: missing/x"},
      {"a.txt/x", "not found: a.txt/x"},
      {"missing/../x", "path traversal: missing/../x"},
      {"dangling_out", "path traversal: dangling_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_existing(box.store(), c.path);
    EXPECT_EQ(r.ok() ? r.value().string() : error_to_string(r.error()), c.expected);
  }
}

// Created directories get all owner bits. An existing directory is not an error. A vanished root
// is not recreated, because creation stops at the root. A regular file in the way raises
// std::system_error instead of returning an error.
TEST(Docstore, MkdirPCreatesParentsAndStopsAtTheRoot) {
  Sandbox box;
  mkdir_p(box.root(), box.root() / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(box.root() / "a" / "b" / "c"));
  EXPECT_EQ(fs::status(box.root() / "a").permissions() & fs::perms::owner_all,
            fs::perms::owner_all);
  mkdir_p(box.root(), box.root() / "a" / "b");  // existing: no error
  mkdir_p(box.root(), box.root());
  // Stopping at the root: a root that is gone is not made again.
  fs::path gone = box.base() / "gone";
  mkdir_p(gone, gone);
  EXPECT_FALSE(fs::exists(gone));
  box.file("f", "x");
  EXPECT_THROW(mkdir_p(box.root(), box.root() / "f" / "sub"), std::system_error);
}

// The range rules come from the table. A count past the end is clipped ("abcd"). An offset at or
// past the end gives "". A negative offset reads from the start: -3 with count 2 gives "ab". A
// negative count gives "". A directory or the root itself reports "Is a directory".
TEST(Docstore, ReadReturnsTheRequestedRange) {
  Sandbox box;
  box.file("four.txt", "abcd");
  box.file("dir/x", "x");
  struct Case {
    std::string path;
    std::int64_t offset;
    std::optional<std::int64_t> count;
    std::string expected;
  } cases[] = {
      {"four.txt", 0, std::nullopt, "abcd"},
      {"four.txt", 0, 10, "abcd"},
      {"four.txt", 1, 2, "bc"},
      {"four.txt", 2, std::nullopt, "cd"},
      {"four.txt", 4, std::nullopt, ""},
      {"four.txt", 99, 5, ""},
      {"four.txt", -3, 2, "ab"},
      {"four.txt", 1, -1, ""},
      {"/four.txt", 0, std::nullopt, "abcd"},
      {"dir", 0, std::nullopt, "i/o error: Is a directory"},
      {"", 0, std::nullopt, "i/o error: Is a directory"},
      {"nope", 0, std::nullopt, "not found: nope"},
      {"../outside/secret", 0, std::nullopt, "path traversal: ../outside/secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.offset));
    auto r = read(box.store(), c.path, c.offset, c.count);
    EXPECT_EQ(r.ok() ? r.value() : error_to_string(r.error()), c.expected);
  }
  // Built with an explicit length so the zero byte is part of the string; the read must return all
  // 4 bytes unchanged.
  std::string binary("a\0b\xff", 4);
  box.file("bin", binary);
  EXPECT_EQ(read(box.store(), "bin").value(), binary);
}

TEST(Docstore, ReadOfAFifoDoesNotBlock) {
  Sandbox box;
  // Opening a fifo for reading normally waits for a writer, so the test would hang if read waited.
  // The expected result is an immediate "not a regular file" error.
  ASSERT_EQ(::mkfifo((box.root() / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(outcome(read(box.store(), "fifo")), "i/o error: not a regular file");
}

TEST(Docstore, PermissionDeniedIsReported) {
  // A process running as root passes permission checks, so the mode-0 file would be readable and
  // the case could not be observed.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  Sandbox box;
  box.file("locked", "x");
  fs::permissions(box.root() / "locked", fs::perms::none);
  EXPECT_EQ(outcome(read(box.store(), "locked")), "permission denied: locked");
}

// Only ENOENT, EACCES, EPERM and ELOOP have their own kinds. Any other error, such as EISDIR or
// ENOSPC, becomes Io_error carrying the system's message text.
TEST(Docstore, SystemErrorsMapToStoreErrors) {
  struct Case {
    int err;
    std::string printed;
  } cases[] = {
      {ENOENT, "not found: p"},
      {EACCES, "permission denied: p"},
      {EPERM, "permission denied: p"},
      {ELOOP, "path traversal: p"},
      {EISDIR, "i/o error: Is a directory"},
      {ENOSPC, "i/o error: No space left on device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_to_string(internal::from_errno(c.err, "p")), c.printed);
  }
}

// After each write the directory holds only "file.txt", so no temporary file is left behind. The
// second write uses a leading "/" and a trailing zero byte to show that the path is root-relative
// and the contents are binary-clean.
TEST(Docstore, WriteCreatesMissingDirectoriesAndLeavesNoTemporary) {
  Sandbox box;
  ASSERT_TRUE(write(box.store(), "one/two/file.txt", "hello").ok());
  EXPECT_EQ(Sandbox::get(box.root() / "one" / "two" / "file.txt"), "hello");
  EXPECT_THAT(entries(box.root() / "one" / "two"), ElementsAre("file.txt"));
  ASSERT_TRUE(write(box.store(), "/one/two/file.txt", std::string("new\0", 4)).ok());
  EXPECT_EQ(Sandbox::get(box.root() / "one" / "two" / "file.txt"), std::string("new\0", 4));

  // With umask 022 the new file must come out as 0644, and the checked directory "one" as 0755.
  // The old mask is restored so later tests keep the process's mask.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(write(box.store(), "mode.txt", "").ok());
  ::umask(mask);
  EXPECT_EQ(fs::status(box.root() / "mode.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(fs::status(box.root() / "one").permissions(), static_cast<fs::perms>(0755));
}

// Each case must fail, and afterwards neither the root nor "outside" has gained an entry. A
// refused write therefore creates no directories or temporaries on the way: for example,
// "new/../x.txt" must not leave a "new" directory.
TEST(Docstore, WriteRefusesTraversalAndCreatesNothing) {
  Sandbox box;
  make_links(box);
  auto before_root = entries(box.root());
  struct Case {
    std::string path;
    std::string printed;
  } cases[] = {
      {"missing/../../x.txt", "path traversal: missing/../../x.txt"},
      {"new/../x.txt", "path traversal: new/../x.txt"},
      {"../outside/new.txt", "path traversal: ../outside/new.txt"},
      {"link_out_file", "path traversal: link_out_file"},
      {"link_out_dir/new.txt", "path traversal: link_out_dir/new.txt"},
      {"link_out_dir/sub/new.txt", "path traversal: link_out_dir/sub/new.txt"},
      {"dangling_out", "path traversal: dangling_out"},
      {"dangling_in", "path traversal: dangling_in"},
      {"link_in_file", "path traversal: link_in_file"},
      {"link_in_dir/../new.txt", "path traversal: link_in_dir/../new.txt"},
      {std::string("x\0/../../outside/secret", 23),
       std::string("path traversal: x\0/../../outside/secret", 39)},
      {"dir", "i/o error: Is a directory"},
      {"", "i/o error: Is a directory"},
      {"a.txt/sub/x", "i/o error: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(write(box.store(), c.path, "EVIL")), c.printed);
  }
  // Same name set as before the loop: none of the fourteen refused writes left anything in the
  // root.
  EXPECT_EQ(entries(box.root()), before_root);
  EXPECT_THAT(entries(box.outside()), ElementsAre("secret"));
  EXPECT_EQ(Sandbox::get(box.outside() / "secret"), "SECRET");
  EXPECT_EQ(Sandbox::get(box.root() / "a.txt"), "A");
  EXPECT_THAT(entries(box.root() / "dir"), UnorderedElementsAre("b.txt", "up"));
}

// A link is planted at the temporary name write uses ("<name>.tmp.<pid>"). The write must report
// path traversal rather than write through it, and must not create f.txt.
TEST(Docstore, WriteDoesNotFollowALinkAtTheTemporaryName) {
  Sandbox box;
  std::string tmp = "f.txt.tmp." + std::to_string(::getpid());
  box.link(tmp, box.outside() / "secret");
  EXPECT_EQ(outcome(write(box.store(), "f.txt", "EVIL")), "path traversal: f.txt");
  EXPECT_EQ(Sandbox::get(box.outside() / "secret"), "SECRET");
  EXPECT_FALSE(fs::exists(box.root() / "f.txt"));
}

// Only the first "cat" changes and the count returned is 1. The table after it shows that both
// arguments are taken literally.
TEST(Docstore, EditReplacesTheFirstOccurrenceOnly) {
  Sandbox box;
  box.file("t.txt", "one cat, two cat, three cat");
  auto r = edit(box.store(), "t.txt", "cat", "dog");
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(r.value(), 1);
  EXPECT_EQ(Sandbox::get(box.root() / "t.txt"), "one dog, two cat, three cat");

  // The pattern and the replacement are literal text.
  box.file("re.txt", "a.c abc");
  // The C++ literal is $0\1&, and it lands in the file verbatim, with no group or whole-match
  // substitution. Likewise "." on the next line replaces a real dot, not any character.
  EXPECT_EQ(edit(box.store(), "re.txt", "b", "$0\\1&").value(), 1);
  EXPECT_EQ(Sandbox::get(box.root() / "re.txt"), "a.c a$0\\1&c");
  EXPECT_EQ(edit(box.store(), "re.txt", ".", "!").value(), 1);
  EXPECT_EQ(Sandbox::get(box.root() / "re.txt"), "a!c a$0\\1&c");

  // An empty search text matches at offset 0, so the replacement is inserted at the very start.
  // The entry check shows edit also leaves no temporary file.
  EXPECT_EQ(edit(box.store(), "re.txt", "", ">").value(), 1);
  EXPECT_EQ(Sandbox::get(box.root() / "re.txt"), ">a!c a$0\\1&c");
  EXPECT_THAT(entries(box.root()), UnorderedElementsAre("t.txt", "re.txt"));
}

TEST(Docstore, EditWithoutAnOccurrenceLeavesTheFileAlone) {
  Sandbox box;
  box.file("t.txt", "text");
  // The modification time is set an hour back so that any rewrite would move it visibly; an
  // unchanged time shows that a zero-count edit does not touch the file.
  fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(box.root() / "t.txt", old_time);
  EXPECT_EQ(edit(box.store(), "t.txt", "Text", "x").value(), 0);
  EXPECT_EQ(fs::last_write_time(box.root() / "t.txt"), old_time);
  EXPECT_EQ(Sandbox::get(box.root() / "t.txt"), "text");
}

TEST(Docstore, EditRefusesLinksAndMissingFiles) {
  Sandbox box;
  make_links(box);
  struct Case {
    std::string path;
    std::string printed;
  } cases[] = {
      {"link_out_file", "path traversal: link_out_file"},
      {"link_out_dir/secret", "path traversal: link_out_dir/secret"},
      {"link_in_file", "path traversal: link_in_file"},
      {"dangling_out", "path traversal: dangling_out"},
      {"nope", "not found: nope"},
      {"dir", "i/o error: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The empty search text would match any file, so each refusal must come from the path check
    // itself, not from a failed search.
    EXPECT_EQ(outcome(edit(box.store(), c.path, "", "EVIL")), c.printed);
  }
  EXPECT_EQ(Sandbox::get(box.outside() / "secret"), "SECRET");
  EXPECT_EQ(Sandbox::get(box.root() / "a.txt"), "A");
}

// Only bytes 0 to 511 are examined. A zero at index 511 makes the file binary, while one at index
// 512 does not. An empty file is text, and a missing file counts as binary because it cannot be
// read.
TEST(Docstore, IsBinaryFileLooksAtTheFirst512Bytes) {
  Sandbox box;
  box.file("text", std::string(600, 'a'));
  std::string late(600, 'a');
  late[512] = '\0';
  box.file("late", late);
  std::string early(600, 'a');
  early[511] = '\0';
  box.file("early", early);
  box.file("empty", "");
  box.link("link", box.root() / "early");
  EXPECT_FALSE(is_binary_file(box.root() / "text"));
  EXPECT_FALSE(is_binary_file(box.root() / "late"));
  EXPECT_TRUE(is_binary_file(box.root() / "early"));
  EXPECT_FALSE(is_binary_file(box.root() / "empty"));
  EXPECT_TRUE(is_binary_file(box.root() / "missing"));
}

// All links are skipped, including "link_in_dir" and "dir/up", so no file is visited twice and the
// walk cannot loop. A missing start directory yields no calls rather than an error.
TEST(Docstore, WalkFilesVisitsRegularFilesAndSkipsLinks) {
  Sandbox box;
  make_links(box);
  box.file("dir/sub/c.txt", "C");
  std::vector<std::string> seen;
  walk_files(box.root(), [&](const fs::path& p) { seen.push_back(p.string()); });
  std::string root = box.root().string();
  EXPECT_THAT(seen,
              UnorderedElementsAre(root + "/a.txt", root + "/dir/b.txt", root + "/dir/sub/c.txt"));
  seen.clear();
  walk_files(box.root() / "nope", [&](const fs::path& p) { seen.push_back(p.string()); });
  EXPECT_TRUE(seen.empty());
}

// Worked case "a**": the first "*" repeats "a" and sets repeated. The second "*" finds repeated
// set, so "(?:" is inserted at the item's start and ")" appended before it, giving "(?:a*)*".
// Plain "(", "|", "{" and "}" are escaped because the store's syntax treats them as literals.
// Unclosed "[abc" and a trailing backslash pass through unchanged for PCRE2 to reject.
TEST(Docstore, PatternsTranslateToPcre2) {
  struct Case {
    const char* pattern;
    const char* pcre2;
  } cases[] = {
      {"abc", "abc"},
      {"a.c", "a.c"},
      {"foo\\|bar", "foo|bar"},
      {"\\(ab\\)*c", "(ab)*c"},
      {"\\(a\\)\\1", "(a)\\g{1}"},
      {"(x)", "\\(x\\)"},
      {"a|b", "a\\|b"},
      {"x{2}", "x\\{2\\}"},
      {"\\.\\*\\[\\\\", "\\.\\*\\[\\\\"},
      {"\\bword\\b", "\\bword\\b"},
      {"^a$", "^a$"},
      {"a^b$c", "a\\^b\\$c"},
      {"\\(^a$\\)\\|^b$", "(^a$)|^b$"},
      {"*a", "\\*a"},
      {"^*", "^\\*"},
      {"a**", "(?:a*)*"},
      {"a*?", "(?:a*)?"},
      {"a+*", "(?:a+)*"},
      {"[abc]", "[abc]"},
      {"[^a-z]", "[^a-z]"},
      {"[]a]", "[\\]a]"},
      {"[^]a]", "[^\\]a]"},
      {"[a\\]", "[a\\\\]"},
      {"[a-]", "[a\\-]"},
      {"[.*]", "[\\.\\*]"},
      {"[[:digit:]]x", "[[:digit:]]x"},
      {"a b#", "a\\ b\\#"},
      {"\\(", "("},
      {"[abc", "[abc"},
      {"x\\", "x\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(internal::translate_pattern(c.pattern), c.pcre2);
  }
  // The length is given explicitly because a C string would end at the zero byte. Non-printable
  // bytes become "\x{..}" escapes.
  EXPECT_EQ(internal::translate_pattern(std::string("\0\x80", 2)), "\\x{00}\\x{80}");
}

TEST(Docstore, PatternsMatchLines) {
  struct Case {
    const char* pattern;
    const char* line;
    bool matches;
  } cases[] = {
      {"cat", "concatenate", true},
      {"Cat", "cat", false},
      {"c.t", "cut", true},
      {"a.c", "a\nc", false},
      {"ab*c", "ac", true},
      {"ab+c", "ac", false},
      {"ab?c", "abc", true},
      {"ab?c", "abbc", false},
      {"cat\\|dog", "hotdog", true},
      {"cat\\|dog", "bird", false},
      {"^cat", "cat food", true},
      {"^cat", "a cat", false},
      {"cat$", "a cat", true},
      {"cat$", "cats", false},
      {"\\bcat\\b", "a cat.", true},
      {"\\bcat\\b", "concat", false},
      {"\\(ab\\)\\1", "xababx", true},
      {"\\(ab\\)\\1", "abba", false},
      {"\\(a\\|b\\)*c", "ababc", true},
      {"[0-9][0-9]*", "no digits", false},
      {"[0-9][0-9]*", "r2d2", true},
      {"[^a-z]", "abc", false},
      {"[^a-z]", "abC", true},
      {"f(x)", "y = f(x);", true},
      {"a|b", "a|b", true},
      {"a|b", "a", false},
      {"x{2}", "x{2}", true},
      {"x{2}", "xx", false},
      {"1\\.5", "1x5", false},
      {"1\\.5", "1.5", true},
      {"a**", "", true},
      {"a*?b", "aab", true},
      {"*star", "a *star", true},
      {"a^b", "a^b", true},
      {"a$b", "a$b", true},
      {"[[:digit:]]", "x1", true},
      {"\\$", "cost $5", true},
      {"", "anything", true},
  };
  Sandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.line);
    // The file is rewritten each round with one trailing newline. A line containing "\n", as in
    // the "a.c" case, becomes two lines "a" and "c", and neither matches.
    box.file("m.txt", std::string(c.line) + "\n");
    auto r = grep(box.store(), c.pattern, "m.txt");
    ASSERT_TRUE(r.ok()) << outcome(r);
    // A line holding "\n" is two lines of the file; only the first is asked about.
    bool matched = !r.value().empty() && r.value().front().line_number == 1;
    EXPECT_EQ(matched, c.matches);
  }
}

TEST(Docstore, InvalidPatternsReportTheCompilersMessage) {
  Sandbox box;
  struct Case {
    const char* pattern;
    const char* printed;
  } cases[] = {
      {"\\(", "invalid pattern: missing closing parenthesis"},
      {"a\\)", "invalid pattern: unmatched closing parenthesis"},
      {"[abc", "invalid pattern: missing terminating ] for character class"},
      {"[z-a]", "invalid pattern: range out of order in character class"},
      {"\\(a\\)\\2", "invalid pattern: reference to non-existent subpattern"},
      {"x\\", "invalid pattern: \\ at end of pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // These messages are PCRE2's own text. The store adds only the "invalid pattern: " label, and
    // it is reported before any path is walked.
    EXPECT_EQ(outcome(grep(box.store(), c.pattern)), c.printed);
  }
}

TEST(Docstore, GrepFindsLinesWithContext) {
  Sandbox box;
  box.file("notes.txt", "l1\nl2 apple\nl3\nl4\nl5 pear\nl6\n");
  box.file("sub/more.txt", "apple pie");
  auto r = grep(box.store(), "apple\\|pear");
  ASSERT_TRUE(r.ok()) << outcome(r);
  std::vector<Grep_match> sorted = r.value();
  // Files are visited in directory order, which is not fixed, so results are sorted before
  // comparison. The check after it shows that lines within one file keep file order.
  std::sort(sorted.begin(), sorted.end(), [](const Grep_match& a, const Grep_match& b) {
    return std::tie(a.file, a.line_number) < std::tie(b.file, b.line_number);
  });
  EXPECT_THAT(sorted, ElementsAre(Grep_match{.file = "notes.txt",
                                             .line_number = 2,
                                             .line = "l2 apple",
                                             .before = {"l1"},
                                             .after = {"l3", "l4"}},
                                  Grep_match{.file = "notes.txt",
                                             .line_number = 5,
                                             .line = "l5 pear",
                                             .before = {"l3", "l4"},
                                             .after = {"l6"}},
                                  Grep_match{.file = "sub/more.txt",
                                             .line_number = 1,
                                             .line = "apple pie",
                                             .before = {},
                                             .after = {}}));
  // Lines of one file come in file order.
  std::vector<int> notes_lines;
  for (const auto& m : r.value()) {
    if (m.file == "notes.txt") {
      notes_lines.push_back(m.line_number);
    }
  }
  EXPECT_THAT(notes_lines, ElementsAre(2, 5));
}

TEST(Docstore, GrepHonoursPathAndLimit) {
  Sandbox box;
  box.file("a.txt", "hit\nhit\n");
  box.file("b.txt", "hit\n");
  box.file("dir/c.txt", "hit\n");
  auto one = grep(box.store(), "hit", "b.txt");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(one.value()[0].file, "b.txt");
  auto in_dir = grep(box.store(), "hit", "/dir");
  ASSERT_TRUE(in_dir.ok());
  ASSERT_EQ(in_dir.value().size(), 1u);
  EXPECT_EQ(in_dir.value()[0].file, "dir/c.txt");
  // The limit cuts at any point, even inside one file ("a.txt" has two hits). A limit of 0 returns
  // nothing, because the count is checked before each file and each line. With the default limit
  // all 4 hits come back.
  EXPECT_EQ(grep(box.store(), "hit", std::nullopt, 1).value().size(), 1u);
  EXPECT_EQ(grep(box.store(), "hit", std::nullopt, 3).value().size(), 3u);
  EXPECT_EQ(grep(box.store(), "hit").value().size(), 4u);
  EXPECT_TRUE(grep(box.store(), "hit", std::nullopt, 0).value().empty());
  // The start path must exist ("nope" gives not found), and ".." above the root is refused before
  // anything is read.
  EXPECT_EQ(outcome(grep(box.store(), "hit", "nope")), "not found: nope");
  EXPECT_EQ(outcome(grep(box.store(), "hit", "../outside")), "path traversal: ../outside");
}

TEST(Docstore, GrepSkipsBinaryLargeAndLinkedFiles) {
  Sandbox box;
  make_links(box);
  box.file("bin", std::string("hit\0", 4));
  // "exact" is exactly grep_max_file_size bytes, and "over" is one more. Only "exact" is searched,
  // so a file whose size equals the limit is still read. "bin" is skipped for its zero byte even
  // though it contains "hit".
  std::string exact(grep_max_file_size, 'x');
  exact.replace(0, 4, "hit\n");
  box.file("exact", exact);
  box.file("over", exact + "x");
  auto r = grep(box.store(), "SECRET\\|^A$\\|hit");
  ASSERT_TRUE(r.ok()) << outcome(r);
  std::vector<std::string> files;
  for (const auto& m : r.value()) {
    files.push_back(m.file);
  }
  // "link_in_file" points at a file containing "A", and "link_out_file" at "SECRET". Neither
  // appears, so links are skipped during the walk and only the real "a.txt" matches "^A$".
  EXPECT_THAT(files, UnorderedElementsAre("a.txt", "exact"));
  // Naming a link directly as the start path is an error, not a silent skip.
  EXPECT_EQ(outcome(grep(box.store(), "SECRET", "link_out_file")), "path traversal: link_out_file");
  EXPECT_EQ(outcome(grep(box.store(), "SECRET", "link_out_dir")), "path traversal: link_out_dir");
  EXPECT_EQ(outcome(grep(box.store(), "B", "link_in_dir")), "path traversal: link_in_dir");
}

TEST(Docstore, ListLimitsAndTruncates) {
  Sandbox box;
  box.file("a", "");
  box.file("b", "");
  // With two files and a limit of 2 the result is full and marked truncated. The mark is therefore
  // set when the limit is reached, not only when something was left out.
  auto two = list(box.store(), std::nullopt, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_THAT(two.value().paths, UnorderedElementsAre("a", "b"));
  EXPECT_TRUE(two.value().truncated);
  box.file("c/d", "");
  auto capped = list(box.store(), std::nullopt, 2);
  EXPECT_EQ(capped.value().paths.size(), 2u);
  EXPECT_TRUE(capped.value().truncated);
  auto all = list(box.store());
  EXPECT_THAT(all.value().paths, UnorderedElementsAre("a", "b", "c/d"));
  EXPECT_FALSE(all.value().truncated);
  auto prefixed = list(box.store(), "c/");
  EXPECT_THAT(prefixed.value().paths, ElementsAre("c/d"));
  // A prefix of "c/" lists just the files below that directory, and is not truncated under the
  // default limit.
  EXPECT_FALSE(prefixed.value().truncated);
}

TEST(Docstore, ListSkipsLinks) {
  Sandbox box;
  make_links(box);
  // Only the two real files are listed; every link, including those leading into the root, is left
  // out.
  EXPECT_THAT(list(box.store()).value().paths, UnorderedElementsAre("a.txt", "dir/b.txt"));
}

TEST(Docstore, DeleteRemovesFilesOnly) {
  Sandbox box;
  make_links(box);
  ASSERT_TRUE(delete_(box.store(), "dir/b.txt").ok());
  EXPECT_FALSE(fs::exists(box.root() / "dir" / "b.txt"));
  EXPECT_EQ(outcome(delete_(box.store(), "dir/b.txt")), "not found: dir/b.txt");
  box.file("empty/keep", "");
  fs::remove(box.root() / "empty" / "keep");
  // Deleting an empty directory, or the root itself, fails with an i/o error whose text is the
  // absolute path, and the directory stays in place.
  EXPECT_EQ(outcome(delete_(box.store(), "empty")),
            "i/o error: " + (box.root() / "empty").string());
  EXPECT_TRUE(fs::is_directory(box.root() / "empty"));
  EXPECT_EQ(outcome(delete_(box.store(), "")), "i/o error: " + box.root().string());
  struct Case {
    std::string path;
    std::string printed;
  } refused[] = {
      {"../outside/secret", "path traversal: ../outside/secret"},
      {"link_out_file", "path traversal: link_out_file"},
      {"link_out_dir/secret", "path traversal: link_out_dir/secret"},
      {"link_in_file", "path traversal: link_in_file"},
      {"dangling_out", "path traversal: dangling_out"},
      {std::string("a.txt\0", 6), std::string("path traversal: a.txt\0", 22)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(delete_(box.store(), c.path)), c.printed);
  }
  EXPECT_EQ(Sandbox::get(box.outside() / "secret"), "SECRET");
  // The refused link itself is also left in place: delete_ neither removes the link nor follows
  // it.
  EXPECT_TRUE(fs::is_symlink(box.root() / "link_out_file"));
  EXPECT_TRUE(fs::exists(box.root() / "a.txt"));
}

// Swaps a name inside the root between a real entry and a symbolic link to the
// outside as fast as it can, until stopped.
class Swapper {
 public:
  // Keeps swapping rel between what make_real builds at a scratch name and a
  // link to target.
  Swapper(const Sandbox& box, std::string rel, fs::path target,
          std::function<void(const fs::path&)> make_real)
      : thread_([this, &box, rel, target, make_real](std::stop_token stop) {
          // Each round first puts a link at the scratch name and renames it over the watched name,
          // so for a moment the name leads outside. It then rebuilds the real entry at scratch and
          // renames it back. An exception is stored in failure_, because one escaping a thread's
          // function would terminate the whole test binary.
          try {
            fs::path name = box.root() / rel;
            fs::path scratch = box.base() / ("scratch-" + rel);
            while (!stop.stop_requested()) {
              // Clears whatever the previous rename left at the scratch name before the new link
              // is made there.
              fs::remove_all(scratch);
              fs::create_symlink(target, scratch);
              replace(scratch, name);
              // Counted right after the link is in place; the test thread reads the count to judge
              // whether enough swaps happened.
              swaps_.fetch_add(1);
              make_real(scratch);
              replace(scratch, name);
            }
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  // Calling stop a second time does nothing, since the joined thread is no longer joinable. The
  // test's explicit stop calls and this destructor can therefore both run.
  ~Swapper() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // The exception that ended the thread early, or "" when none did.
  std::string failure() const {
    if (!failure_) {
      return "";
    }
    try {
      std::rethrow_exception(failure_);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }
  // Moves from over to: atomically where rename allows it (a file or a link over
  // a file), else after clearing to (a directory, which the store under test may
  // be filling meanwhile).
  static void replace(const fs::path& from, const fs::path& to) {
    // rename cannot put a link over a non-empty directory, or a directory over a file. In those
    // cases the target is removed and the rename retried. The store under test may keep refilling
    // the directory in between, so the loop gives up with the last error after 1000 tries.
    for (int attempt = 0;; ++attempt) {
      std::error_code ec;
      fs::rename(from, to, ec);
      if (!ec) {
        return;
      }
      if (attempt == 1000) {
        throw fs::filesystem_error("rename", from, to, ec);
      }
      fs::remove_all(to, ec);
    }
  }
  long swaps() const { return swaps_.load(); }

 private:
  std::atomic<long> swaps_{0};
  std::exception_ptr failure_;
  // Declared last so that swaps_ and failure_ are initialised before the thread starts using them.
  std::jthread thread_;
};

TEST(Docstore, ALinkSwappedInIsNeverFollowed) {
  Sandbox box;
  box.file("victim", "inside");
  box.file("vdir/f", "inside");
  {
    Swapper file_swapper(box, "victim", box.outside() / "secret",
                         [](const fs::path& p) { Sandbox::put(p, "inside"); });
    Swapper dir_swapper(box, "vdir", box.outside(), [](const fs::path& p) {
      fs::create_directory(p);
      Sandbox::put(p / "f", "inside");
    });
    // Each round retries the race with cheap reads, a grep, and writes, edits and deletes whose
    // results are ignored. Only the outside file is checked. The loop ends after 200 rounds once
    // both swappers have made at least 200 swaps, or after 2000 rounds.
    for (int i = 0; i < 2000; ++i) {
      // Reads are cheap, so they try the race most often.
      for (int j = 0; j < 10; ++j) {
        auto r = read(box.store(), "victim");
        // The streamed value is evaluated only when the assertion fails, which happens only when r
        // is ok with a wrong value, so r.value() is never taken from an error.
        ASSERT_TRUE(!r.ok() || r.value() == "inside") << r.value();
        auto d = read(box.store(), "vdir/f");
        ASSERT_TRUE(!d.ok() || d.value() == "inside") << d.value();
      }
      auto g = grep(box.store(), "SECRET");
      // Either an error or no results: any hit would mean a line of the outside "secret" file was
      // read through a swapped-in link.
      ASSERT_TRUE(!g.ok() || g.value().empty());
      (void)write(box.store(), "victim", "written");
      (void)write(box.store(), "vdir/secret", "EVIL");
      (void)write(box.store(), "vdir/new", "EVIL");
      (void)edit(box.store(), "vdir/secret", "", "EVIL");
      (void)edit(box.store(), "victim", "", "EVIL");
      (void)delete_(box.store(), "vdir/secret");
      (void)delete_(box.store(), "victim");
      ASSERT_EQ(Sandbox::get(box.outside() / "secret"), "SECRET");
      // Enough swaps happen for the race to be tried; without them the loop
      // still checks the sequential behaviour.
      if (i >= 200 && file_swapper.swaps() >= 200 && dir_swapper.swaps() >= 200) {
        break;
      }
    }
    file_swapper.stop();
    dir_swapper.stop();
    EXPECT_EQ(file_swapper.failure(), "");
    EXPECT_EQ(dir_swapper.failure(), "");
  }
  // "outside" still holds only "secret": no write through the swapped "vdir" link created "new" or
  // "secret" there.
  EXPECT_THAT(entries(box.outside()), ElementsAre("secret"));
  EXPECT_EQ(Sandbox::get(box.outside() / "secret"), "SECRET");
}

}  // namespace
}  // namespace docstore
