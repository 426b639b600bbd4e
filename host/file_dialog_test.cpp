/*
 * Checks the dialog scripts, command lines and path choices without opening a dialog. For the
 * scripts, two small parsers separate code from string literals; a script built from hostile texts
 * must have the same code as one built from harmless texts, and its literals must decode to the
 * texts put in. The other tests swap in a fake runner, show source and registry, which are
 * process-wide, so they are taken out again before the test ends.
 */
#include "host/file_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "core/data_folder.h"
#include "tests/support/memory_registry.h"

namespace tess::host {
namespace {

// Splits a script into its code (each literal replaced by @) and the decoded literals.
struct Parsed {
  std::string code;
  std::vector<std::string> literals;
};

// AppleScript: "..." with backslash escapes.
Parsed parse_applescript(const std::string& s) {
  Parsed p;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') {
      p.code.push_back(s[i]);
      continue;
    }
    std::string lit;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      // A backslash gives the next character as it stands, so \" becomes a quote and does not end
      // the literal. An escape like \n would decode to the letter n, so the line-break text in
      // EVIL matches only if its breaks are passed through raw.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      lit.push_back(s[i]);
    }
    p.code.push_back('@');
    p.literals.push_back(lit);
  }
  return p;
}

// PowerShell: '...' where any single-quote character (', U+2018..U+201B) ends the text and
// two in a row stand for one.
size_t ps_quote_at(const std::string& s, size_t i) {
  // The result is the quote's width in bytes, or 0 for no quote, so callers can step over it
  // directly.
  if (s[i] == '\'') return 1;
  // In UTF-8, U+2018 to U+201B are the bytes E2 80 98 to E2 80 9B.
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B)
    return 3;
  return 0;
}

Parsed parse_powershell(const std::string& s) {
  Parsed p;
  for (size_t i = 0; i < s.size();) {
    size_t q = ps_quote_at(s, i);
    if (!q) {
      p.code.push_back(s[i++]);
      continue;
    }
    std::string lit;
    i += q;
    while (i < s.size()) {
      q = ps_quote_at(s, i);
      if (!q) {
        lit.push_back(s[i++]);
        continue;
      }
      // The two quotes of a pair may differ in width: an ASCII quote followed by U+2019 takes 1 +
      // 3 = 4 bytes. The first of them is kept as the text.
      const size_t q2 = i + q < s.size() ? ps_quote_at(s, i + q) : 0;
      if (q2) {
        lit += s.substr(i, q);
        i += q + q2;
        continue;
      }
      i += q;
      break;
    }
    p.code.push_back('@');
    p.literals.push_back(lit);
  }
  return p;
}

// Each text tries to end its literal in another way: a double quote for AppleScript, a backslash
// that would use up the added escape, ASCII and typographic single quotes for PowerShell, and line
// breaks. The first is a harmless control.
const char* EVIL[] = {
    "plain",
    "\" & (do shell script \"touch /tmp/pwned\") & \"",
    "\\\" & (do shell script \"id\") --",
    "'; Start-Process calc; '",
    "\xE2\x80\x98; Start-Process calc; \xE2\x80\x99",
    "\xE2\x80\x9A\xE2\x80\x9B''\\'\"$(whoami)`n",
    "line\nbreak\r\nand\ttab",
};

TEST(FileDialog, MacScriptKeepsEveryTextInsideItsLiteral) {
  for (bool save : {true, false}) {
    const Parsed base = parse_applescript(osascript_dialog_script(save, "show", "/Users/a/Shows", "Untitled.tsq"));
    for (const char* evil : EVIL) {
      const Parsed p = parse_applescript(osascript_dialog_script(save, evil, evil, evil));
      // Equal code means that no part of the text ended up outside its literal, where it would run
      // as script.
      EXPECT_EQ(p.code, base.code) << evil;
      if (save) {
        EXPECT_EQ(p.literals, (std::vector<std::string>{std::string("Save ") + evil + " as", evil, evil}));
      } else {
        // The open dialog has no default name, so it holds two literals instead of three.
        EXPECT_EQ(p.literals, (std::vector<std::string>{std::string("Open ") + evil, evil}));
      }
    }
  }
  EXPECT_EQ(osascript_dialog_script(true, "show", "/S", "U.tsq"),
            "POSIX path of (choose file name with prompt \"Save show as\" default name \"U.tsq\" default location "
            "(POSIX file \"/S\"))");
}

TEST(FileDialog, WindowsScriptKeepsEveryTextInsideItsLiteral) {
  for (bool save : {true, false}) {
    const Parsed base = parse_powershell(powershell_dialog_script(save, SHOW_FILTER, "tsq", "C:\\Shows", "U.tsq"));
    for (const char* evil : EVIL) {
      const Parsed p = parse_powershell(powershell_dialog_script(save, evil, evil, evil, evil));
      EXPECT_EQ(p.code, base.code) << evil;
      // Must stop the test on a mismatch, because the lines below index into the list. The total
      // includes the fixed 'CenterScreen' literal after the four checked ones.
      ASSERT_EQ(p.literals.size(), base.literals.size()) << evil;
      EXPECT_EQ(p.literals[0], evil);  // filter
      EXPECT_EQ(p.literals[1], evil);  // extension
      EXPECT_EQ(p.literals[2], evil);  // folder
      EXPECT_EQ(p.literals[3], save ? evil : "");
    }
  }
}

TEST(FileDialog, ZenityCommand) {
  EXPECT_EQ(zenity_argv(true, "csv", "/home/u/Documents", "Tessarine-events-20261215-1015.csv"),
            (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=CSV | *.csv", "--save",
                                      "--confirm-overwrite",
                                      "--filename=/home/u/Documents/Tessarine-events-20261215-1015.csv"}));
  // Opening uses only the folder; the name "x" must not appear.
  EXPECT_EQ(zenity_argv(false, "tsq", "/s", "x"),
            (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=TSQ | *.tsq", "--filename=/s/"}));
}

TEST(FileDialog, ExtensionAndDefaults) {
  char tmpl[] = "/tmp/tess-dialog-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  core::set_data_dir(dir);
  std::vector<std::string> seen;
  std::string answer;
  // The runner captures locals by reference, so it has to be removed before they go out of scope.
  set_dialog_runner_for_tests([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
    seen = argv;
    return answer;
  });
  struct Case {
    const char* kind;
    const char* answer;
    // An empty answer stands for a cancelled dialog. "Show1.tsq.bak" gets the extension because
    // only the end of the path counts, and opening never adds one.
    std::optional<std::string> result;
  } cases[] = {{"save", "/x/Show1", "/x/Show1.tsq"},
               {"save", "/x/Show1.TSQ", "/x/Show1.TSQ"},
               {"save", "/x/Show1.tsq.bak", "/x/Show1.tsq.bak.tsq"},
               {"open", "/x/Show1", "/x/Show1"},
               {"save", "", std::nullopt}};
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(native_file_dialog(c.kind), c.result) << c.answer;
  }
  // No open show: Untitled.tsq in the shows folder, which the dialog creates.
  answer = "/x/a.tsq";
  native_file_dialog("save");
  // The file name is the last argument of the zenity command, so back() picks it out.
  EXPECT_EQ(seen.back(), "--filename=" + dir + "/shows/Untitled.tsq");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/shows"));
  // With a show open, its path supplies both parts: folder /venue and name Gig.tsq.
  set_current_show_source([] { return std::optional<std::string>("/venue/Gig.tsq"); });
  native_file_dialog("save");
  EXPECT_EQ(seen.back(), "--filename=/venue/Gig.tsq");
  set_current_show_source(nullptr);
  set_dialog_runner_for_tests(nullptr);
  std::filesystem::remove_all(dir);
}

TEST(FileDialog, DocumentsFolder) {
  std::map<std::string, std::string> env;
  const platform::EnvLookup lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The refuse case stores a usable value as well, so ending up in the home folder shows that the
  // failed read decided it. The accented name checks that the expanded text is taken as UTF-8.
  struct Case {
    const char* name;
    bool registry, refuse;
    std::optional<std::string> personal;
    const char* home;  // nullptr: unset
    fs::path want;
  } cases[] = {
      {"no registry", false, false, std::nullopt, "/home/u", "/home/u/Documents"},
      {"value with a variable", true, false, "%PROFILEDIR%/My Docs", "/home/u", "/srv/Zo\xC3\xAB/My Docs"},
      {"undefined variable kept", true, false, "%NOPE%/Docs", "/home/u", "%NOPE%/Docs"},
      {"no value", true, false, std::nullopt, "/home/u", "/home/u/Documents"},
      {"empty value", true, false, "", "/home/u", "/home/u/Documents"},
      {"unreadable", true, true, "/elsewhere", "/home/u", "/home/u/Documents"},
      {"no home", false, false, std::nullopt, nullptr, "./Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, so that HOME from an earlier one cannot reach the "no home" case.
    env = {{"PROFILEDIR", "/srv/Zo\xC3\xAB"}};
    if (c.home) env["HOME"] = c.home;
    auto reg = std::make_shared<testing::MemoryRegistry>();
    if (c.personal) reg->values[{SHELL_FOLDERS_KEY, "Personal"}] = *c.personal;
    reg->refuse = c.refuse;
    EXPECT_EQ(_documents_dir_from(c.registry ? reg.get() : nullptr, lookup), c.want);
  }
  // The process-wide registry is the one _documents_dir() reads.
  auto reg = std::make_shared<testing::MemoryRegistry>();
  reg->values[{SHELL_FOLDERS_KEY, "Personal"}] = "/srv/docs";
  platform::set_user_registry_for_tests(reg);
  EXPECT_EQ(_documents_dir(), fs::path("/srv/docs"));
  // Passing nullptr takes the fake registry out, and the lookup falls back to the real HOME, which
  // must be set where the test runs.
  platform::set_user_registry_for_tests(nullptr);
  EXPECT_EQ(_documents_dir(), fs::path(getenv("HOME")) / "Documents");
  // Spelled out in full so that a change to the constant is noticed; the cases above use the
  // constant itself and would still pass.
  EXPECT_EQ(std::string(SHELL_FOLDERS_KEY),
            "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
}

}  // namespace
}  // namespace tess::host
