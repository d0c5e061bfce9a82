// Loading files and strings with their imports, over temporary module trees.
#include "lib/language/loader.h"

#include <gtest/gtest.h>

#include "sluice_test_paths.h"
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/language/infer.h"
#include "lib/language/parser.h"

namespace language::loader {
namespace {

namespace fs = std::filesystem;
namespace syn = language::syntax;

// A fresh directory of .sluice files, removed at the end of the test.
class Module_tree {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable buffer is
  // passed in. A failure throws, so no test ever runs without a directory.
  Module_tree() {
    std::string pattern = (fs::temp_directory_path() / "sluice-loader-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    // root_ is absolute, so every path built from it is absolute too. The loader's canonical keeps
    // such paths exactly as given (see DirectoryPartAndCanonical), which lets expected messages be
    // built from root_.
    root_ = fs::canonical(pattern).string();
  }
  // The error_code overload does not throw, so a failed cleanup cannot escape the destructor.
  ~Module_tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Copying is deleted so that two objects never both remove the same directory.
  Module_tree(const Module_tree&) = delete;
  Module_tree& operator=(const Module_tree&) = delete;

  // Writes text to the file rel (creating its directories); returns its path.
  std::string write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Binary mode writes the text byte for byte. Empty text gives an empty file, which still
    // counts as existing for path resolution.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The returned path is joined textually, so a trailing slash in rel is kept. For example,
  // "lib2/" gives root_ + "/lib2/".
  std::string dir(const std::string& rel) const {
    fs::create_directories(fs::path(root_) / rel);
    return root_ + "/" + rel;
  }
  const std::string& root() const { return root_; }
  // Builds a path under the root without creating anything. It is used for library directories and
  // files that must not exist.
  std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

// Changes the working directory for the scope. The tests of this executable
// start no threads.
class Scoped_cwd {
 public:
  // old_ is captured before the directory changes, so the destructor can always return to it.
  explicit Scoped_cwd(const std::string& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~Scoped_cwd() {
    std::error_code ec;
    // Uses the non-throwing overload, so restoring the directory cannot throw from the destructor.
    fs::current_path(old_, ec);
  }
  Scoped_cwd(const Scoped_cwd&) = delete;
  Scoped_cwd& operator=(const Scoped_cwd&) = delete;

 private:
  fs::path old_;
};

// Names are kept in declaration order, since the tests compare ordered vectors and merge order
// matters.
std::vector<std::string> type_names(const syn::Program& program) {
  std::vector<std::string> out;
  for (const auto& decl : program.types) {
    out.push_back(decl.name);
  }
  return out;
}
// Names are kept in the same order as program.bindings, so an index into this vector also indexes
// the bindings.
std::vector<std::string> binding_names(const syn::Program& program) {
  std::vector<std::string> out;
  for (const auto& binding : program.bindings) {
    out.push_back(binding.name);
  }
  return out;
}
// Strips stream layers recursively before reading the Named type, so that both T and !T
// annotations yield "T".
std::string named_of(const syn::Type_expr_ptr& t) {
  if (const auto* stream = std::get_if<syn::type::Stream>(&t->v)) {
    return named_of(stream->inner);
  }
  return std::get<syn::type::Named>(t->v).name;
}

// The message of the Load_error that f throws, or "" (and a failure).
template <class F>
std::string load_error_of(F f) {
  try {
    f();
  } catch (const Load_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a Load_error";
  return "";
}

// join_path works purely on text. An empty dir gives the name alone, and a trailing slash on dir
// is not doubled. A leading slash on name is kept, giving "//", and ".." is never collapsed.
TEST(LoaderPaths, JoinPathFollowsTheTextualRule) {
  struct Case {
    std::string dir, name, expected;
  };
  const Case cases[] = {
      {"", "m.sluice", "m.sluice"},
      {"d", "m.sluice", "d/m.sluice"},
      {"d/", "m.sluice", "d/m.sluice"},
      {"/", "m.sluice", "/m.sluice"},
      {"/a", "/x.sluice", "/a//x.sluice"},
      {"a/..", "b/../m.sluice", "a/../b/../m.sluice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(join_path(c.dir, c.name), c.expected);
  }
}

TEST(LoaderPaths, DirectoryPartAndCanonical) {
  struct Case {
    std::string path, dir;
  };
  // Without a slash, the result is ".". The root stays "/", and repeated slashes before the name
  // are dropped. A trailing slash is removed before the directory is taken, so "a/b/" gives "a".
  const Case cases[] = {
      {"main.sluice", "."}, {"a/b/main.sluice", "a/b"}, {"/main.sluice", "/"},
      {"/a//main.sluice", "/a"}, {"./main.sluice", "."}, {"a/b/", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directory_part(c.path), c.dir);
  }
  // canonical keeps absolute paths exactly as given. It prefixes relative paths with the working
  // directory and a slash, and it does not normalize "." or "..".
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(canonical("/a/../b.sluice"), "/a/../b.sluice");
  EXPECT_EQ(canonical("./x/../m.sluice"), cwd + "/./x/../m.sluice");
  EXPECT_EQ(canonical("m.sluice"), cwd + "/m.sluice");
}

TEST(LoaderPaths, ResolveUsePathPrefersTheBaseThenLibrariesInOrder) {
  Module_tree tree;
  const std::string base = tree.dir("base");
  const std::string lib1 = tree.dir("lib1");
  // The trailing slash is kept, so the expected paths for lib2 append names without adding another
  // slash.
  const std::string lib2 = tree.dir("lib2/");
  tree.write("base/local.sluice", "");
  tree.write("lib1/local.sluice", "");
  tree.write("lib1/first.sluice", "");
  tree.write("lib2/first.sluice", "");
  tree.write("lib2/second.sluice", "");
  // Only a directory has this name; the case "dir" below shows that resolution accepts it anyway.
  tree.dir("lib2/dir.sluice");
  tree.write("base/x.sluice", "");
  tree.write("base/sub/f.sluice", "");

  struct Case {
    syn::Use_decl use;
    std::string expected;
  };
  // local exists in both base and lib1, and base wins. first exists in lib1 and lib2, and lib1
  // wins because it comes first in the list.
  const Case cases[] = {
      {syn::Use_module{"local"}, base + "/local.sluice"},
      {syn::Use_module{"first"}, lib1 + "/first.sluice"},
      {syn::Use_module{"second"}, lib2 + "second.sluice"},
      // A directory of that name counts as existing.
      {syn::Use_module{"dir"}, lib2 + "dir.sluice"},
      {syn::Use_file{"sub/f.sluice"}, base + "/sub/f.sluice"},
      // An absolute path is still appended to the base directory.
      {syn::Use_file{"/x.sluice"}, base + "//x.sluice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(resolve_use_path(base, {lib1, lib2}, c.use), c.expected);
  }
}

TEST(LoaderPaths, ResolveUsePathNamesWhatItSearched) {
  Module_tree tree;
  const std::string base = tree.dir("base");
  struct Case {
    syn::Use_decl use;
    std::vector<std::string> libs;
    std::string message;
  };
  // A module miss reports how many library directories were searched rather than listing them. A
  // file use reports only the path joined to the base, even when library directories are given.
  const Case cases[] = {
      {syn::Use_module{"nope"}, {},
       "cannot find module nope (searched " + base + " and 0 library directories)"},
      {syn::Use_module{"nope"}, {tree / "l1", tree / "l2"},
       "cannot find module nope (searched " + base + " and 2 library directories)"},
      {syn::Use_file{"x/y.sluice"}, {tree / "l1"}, "cannot find " + base + "/x/y.sluice"},
      {syn::Use_file{"/etc/passwd"}, {}, "cannot find " + base + "//etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(load_error_of([&] { resolve_use_path(base, c.libs, c.use); }), c.message);
  }
}

TEST(LoaderLoad, ImportedModuleIsQualifiedAndMergedFirst) {
  Module_tree tree;
  // The library's sluice body mixes the ports i and o, its own p and an undefined q, to show which
  // names the import prefixes.
  tree.write("lib.sluice",
             "module lib\n"
             "type T = int\n"
             "let p : !T -> !T = id\n"
             "let main : !T -> !T = sluice(i, o) { i ; p ; q ; o }\n");
  const std::string main = tree.write("main.sluice",
                                      "module ignored\n"
                                      "use lib\n"
                                      "type M = lib.T\n"
                                      "let q : !M -> !M = id\n");

  // Imported declarations come first, prefixed with the imported module's name. The main file's
  // "module ignored" line adds no prefix to its own names M and q.
  const syn::Program program = load_surface_file(main);

  EXPECT_EQ(type_names(program), (std::vector<std::string>{"lib.T", "M"}));
  EXPECT_EQ(named_of(program.types[1].type), "lib.T");
  EXPECT_EQ(binding_names(program), (std::vector<std::string>{"lib.p", "lib.main", "q"}));
  EXPECT_EQ(named_of(*program.bindings[0].input), "lib.T");
  const auto& body = *std::get<syn::impl::Sluice>(program.bindings[1].impl).body;
  ASSERT_EQ(body.wiring.size(), 1u);
  std::vector<std::string> nodes;
  for (const auto& node : body.wiring[0]) {
    nodes.push_back(std::get<syn::wire::Process>(node->v).name);
  }
  // Inside the imported body, only lib's own p is prefixed. The ports and q keep their text.
  EXPECT_EQ(nodes, (std::vector<std::string>{"i", "lib.p", "q", "o"}));
}

TEST(LoaderLoad, NestedImportsResolveAgainstEachModulesOwnDirectory) {
  Module_tree tree;
  // b is imported by a, so its names are qualified twice, first by b and then by a: B becomes
  // a.b.B.
  tree.write("mods/b.sluice", "module b\ntype B = string\n");
  tree.write("mods/a.sluice",
             "module a\n"
             "use b\n"
             "type A = { x: b.B }\n");
  // b.sluice beside main must not be taken for a's `use b`.
  tree.write("b.sluice", "module wrong\ntype Wrong = int\n");
  const std::string main = tree.write("main.sluice",
                                      "use \"mods/a.sluice\"\n"
                                      "use a\n"
                                      "type Main = a.A\n");
  // This file is written after main. Main's `use a` finds it in main's own directory, and it
  // merges under the same prefix a as mods/a.sluice.
  tree.write("a.sluice", "module a\ntype Other = int\n");

  const syn::Program program = load_surface_file(main);

  // The file use of mods/a.sluice comes before `use a`, so its declarations, together with b's,
  // are merged ahead of a.Other.
  EXPECT_EQ(type_names(program),
            (std::vector<std::string>{"a.b.B", "a.A", "a.Other", "Main"}));
  const auto& record = std::get<syn::type::Record>(program.types[1].type->v);
  EXPECT_EQ(named_of(record.fields[0].type), "a.b.B");
}

TEST(LoaderLoad, AModuleImportedTwiceIsMergedTwice) {
  Module_tree tree;
  tree.write("lib.sluice", "module lib\ntype T = int\n");
  const std::string main = tree.write("main.sluice", "use lib\nuse \"lib.sluice\"\n");
  // The module is found once by name and once by file, and no deduplication happens, so lib.T
  // appears twice.
  EXPECT_EQ(type_names(load_surface_file(main)), (std::vector<std::string>{"lib.T", "lib.T"}));
}

TEST(LoaderLoad, LibraryDirectoriesAreSearchedAfterTheFilesDirectory) {
  Module_tree tree;
  tree.write("l1/lib.sluice", "module lib\ntype FromL1 = int\n");
  tree.write("l2/lib.sluice", "module lib\ntype FromL2 = int\n");
  tree.write("l2/only.sluice", "module only\ntype FromL2 = int\n");
  const std::string main = tree.write("app/main.sluice", "use lib\nuse only\n");
  // No lib.sluice exists beside main yet, so lib is taken from l1, the first library directory.
  // only exists only in l2.
  EXPECT_EQ(type_names(load_surface_file(main, {tree / "l1", tree / "l2"})),
            (std::vector<std::string>{"lib.FromL1", "only.FromL2"}));
  tree.write("app/lib.sluice", "module lib\ntype Local = int\n");
  // The same call now finds app/lib.sluice first, so the file's own directory takes priority over
  // every library directory.
  EXPECT_EQ(type_names(load_surface_file(main, {tree / "l1", tree / "l2"})),
            (std::vector<std::string>{"lib.Local", "only.FromL2"}));
}

TEST(LoaderLoad, FailuresNameTheFileInvolved) {
  Module_tree tree;
  const std::string root = tree.root();
  // Each subdirectory isolates one failure: a missing module declaration, a cycle, a self-import,
  // a cycle through "..", a parse error, a lexer error, a directory in place of a file and a
  // missing import.
  tree.write("nomod/lib.sluice", "type T = int\n");
  tree.write("nomod/main.sluice", "use lib\n");
  tree.write("cycle/main.sluice", "module main\nuse a\n");
  tree.write("cycle/a.sluice", "module a\nuse main\n");
  tree.write("self/main.sluice", "module main\nuse \"main.sluice\"\n");
  tree.write("updown/main.sluice", "module main\nuse \"sub/a.sluice\"\n");
  tree.write("updown/sub/a.sluice", "module a\nuse \"../main.sluice\"\n");
  tree.write("syntax/lib.sluice", "module lib\ntype = int\n");
  tree.write("syntax/main.sluice", "use lib\n");
  tree.write("lexer/lib.sluice", "module lib\ntype T = int &\n");
  tree.write("lexer/main.sluice", "use lib\n");
  tree.dir("isdir/lib.sluice");
  tree.write("isdir/main.sluice", "use lib\n");
  tree.write("missing/main.sluice", "use lib\n");

  struct Case {
    std::string main;
    std::string message;
  };
  const Case cases[] = {
      {"nomod/main.sluice", root + "/nomod/lib.sluice: imported file has no module declaration"},
      {"cycle/main.sluice", "circular import: " + root + "/cycle/main.sluice"},
      {"self/main.sluice", "circular import: " + root + "/self/main.sluice"},
      {"updown/main.sluice",
       "circular import: " + root + "/updown/sub/../sub/../main.sluice"},
      {"syntax/main.sluice", root + "/syntax/lib.sluice: syntax error at line 2, column 6"},
      {"lexer/main.sluice",
       root + "/lexer/lib.sluice: line 2, column 14: unexpected character: '&'"},
      {"isdir/main.sluice", root + "/isdir/lib.sluice: Is a directory"},
      {"missing/main.sluice",
       "cannot find module lib (searched " + root + "/missing and 0 library directories)"},
      {"none.sluice", root + "/none.sluice: No such file or directory"},
  };
  // Both loading entry points must report the same message for each failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    EXPECT_EQ(load_error_of([&] { load_surface_file(tree / c.main); }), c.message);
    EXPECT_EQ(load_error_of([&] { load_file(tree / c.main); }), c.message);
  }
}

TEST(LoaderLoad, RelativePathsAreKeptAsGiven) {
  Module_tree tree;
  tree.write("app/main.sluice", "module main\nuse a\n");
  tree.write("app/a.sluice", "module a\nuse main\n");
  tree.write("app/ok.sluice", "use lib\n");
  tree.write("app/lib.sluice", "module lib\ntype T = int\n");
  // Relative paths are resolved from the tree root only while this scope lasts.
  Scoped_cwd cwd(tree.root());
  // The messages repeat the relative paths as given, without prefixing the working directory.
  EXPECT_EQ(load_error_of([] { load_surface_file("app/main.sluice"); }),
            "circular import: app/main.sluice");
  EXPECT_EQ(type_names(load_surface_file("app/ok.sluice")), (std::vector<std::string>{"lib.T"}));
  EXPECT_EQ(load_error_of([] { load_surface_file("app/none.sluice"); }),
            "app/none.sluice: No such file or directory");
}

TEST(LoaderLoad, LoadFileInfersOmittedAnnotationsOfTheMergedProgram) {
  Module_tree tree;
  // Neither binding has type annotations, so only load_file's inference can fill them in.
  tree.write("lib.sluice", "module lib\nlet parse = _parse_json\n");
  const std::string main = tree.write("main.sluice", "use lib\nlet fmt = _format_json\n");

  const syn::Program surface = load_surface_file(main);
  ASSERT_EQ(binding_names(surface), (std::vector<std::string>{"lib.parse", "fmt"}));
  // The surface load leaves the annotation absent; inference is what adds it.
  EXPECT_FALSE(surface.bindings[0].input.has_value());

  // Inference runs on the merged program, so the imported lib.parse also gets types.
  const syn::Program core = load_file(main);
  ASSERT_EQ(binding_names(core), (std::vector<std::string>{"lib.parse", "fmt"}));
  ASSERT_TRUE(core.bindings[0].input.has_value());
  EXPECT_EQ(std::get<syn::type::Prim>(
                std::get<syn::type::Stream>((*core.bindings[0].input)->v).inner->v)
                .prim,
            syn::Prim::string);
  ASSERT_TRUE(core.bindings[1].output.has_value());
  EXPECT_EQ(std::get<syn::type::Prim>(
                std::get<syn::type::Stream>((*core.bindings[1].output)->v).inner->v)
                .prim,
            syn::Prim::string);

  // An inference failure is a load error with the inference message.
  const std::string bad = "let c = copy\n";
  std::string expected;
  try {
    infer::infer_program_exn(parser::parse_surface(bad));
    ADD_FAILURE() << "expected inference to fail";
  } catch (const infer::Surface_error& e) {
    expected = e.what();
  }
  const std::string bad_main = tree.write("bad.sluice", bad);
  EXPECT_EQ(load_error_of([&] { load_file(bad_main); }), expected);
  EXPECT_EQ(load_error_of([&] { load_string(bad); }), expected);
}

TEST(LoaderLoad, ResolveImportsMergesCoreModulesWithTheGivenChain) {
  Module_tree tree;
  tree.write("lib.sluice", "module lib\ntype T = json\nlet parse : !string -> !T = _parse_json\n");
  const syn::Raw_program raw = parse_raw_string("use lib\nlet f : !lib.T -> !lib.T = id\n");

  // The arguments are an empty chain, no library directories, the tree root as the base and the
  // already parsed program.
  const syn::Program program = resolve_imports({}, {}, tree.root(), raw);
  EXPECT_EQ(type_names(program), (std::vector<std::string>{"lib.T"}));
  ASSERT_EQ(binding_names(program), (std::vector<std::string>{"lib.parse", "f"}));
  EXPECT_EQ(named_of(*program.bindings[0].output), "lib.T");

  // The chain is what the caller says is being loaded.
  EXPECT_EQ(load_error_of([&] { resolve_imports({tree / "lib.sluice"}, {}, tree.root(), raw); }),
            "circular import: " + tree.root() + "/lib.sluice");
}

TEST(LoaderString, ImportsResolveAgainstTheGivenBaseOrTheWorkingDirectory) {
  Module_tree tree;
  tree.write("lib.sluice", "module lib\ntype T = int\n");
  const std::string text = "use \"lib.sluice\"\ntype U = lib.T\n";

  // An explicit base resolves the file use against the tree.
  EXPECT_EQ(type_names(load_surface_string(text, {}, tree.root())),
            (std::vector<std::string>{"lib.T", "U"}));
  const std::string cwd = fs::current_path().string();
  // Without a base, the working directory is used, where lib.sluice is missing.
  EXPECT_EQ(load_error_of([&] { load_surface_string(text); }), "cannot find " + cwd + "/lib.sluice");
  {
    Scoped_cwd in_tree(tree.root());
    EXPECT_EQ(type_names(load_string(text)), (std::vector<std::string>{"lib.T", "U"}));
  }
  // A string is not on the import chain, so a module importing it is no
  // cycle; the module itself is.
  tree.write("back.sluice", "module back\nuse \"back.sluice\"\n");
  EXPECT_EQ(load_error_of([&] { load_surface_string("use back\n", {}, tree.root()); }),
            "circular import: " + tree.root() + "/back.sluice");
}

TEST(LoaderString, ErrorsNameTheSource) {
  struct Case {
    std::string text;
    std::string source_name;
    std::string message;
  };
  const Case cases[] = {
      {"type = int\n", "<string>", "<string>: syntax error at line 1, column 6"},
      {"\n\ntype T = int &\n", "spec", "spec: line 3, column 14: unexpected character: '&'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load_error_of([&] { load_surface_string(c.text, {}, std::nullopt, c.source_name); }),
              c.message);
    // Only the default source name, "<string>", is checked through the entry points that take no
    // name.
    if (c.source_name == "<string>") {
      EXPECT_EQ(load_error_of([&] { load_string(c.text); }), c.message);
      EXPECT_EQ(load_error_of([&] { parse_raw_string(c.text); }), c.message);
    }
  }
}

TEST(LoaderStdlib, TheStandardLibraryModulesLoad) {
  const std::string stdlib = std::string(SLUICE_SOURCE_DIR) + "/stdlib";
  // The standard library directory is passed as the only library directory, so `use text` resolves
  // there.
  const syn::Program program = load_string("use text\n", {stdlib});
  const auto types = type_names(program);
  // std::find checks for a single name, so other declarations in the module do not affect the
  // test.
  EXPECT_NE(std::find(types.begin(), types.end(), "text.Document"), types.end());
  const auto bindings = binding_names(program);
  const auto passage = std::find(bindings.begin(), bindings.end(), "text.passage");
  ASSERT_NE(passage, bindings.end());
  // The index comes from the position in binding_names, which has the same order as
  // program.bindings.
  const auto& binding = program.bindings[static_cast<std::size_t>(passage - bindings.begin())];
  EXPECT_EQ(named_of(*binding.output), "text.Passage");
}

}  // namespace
}  // namespace language::loader
