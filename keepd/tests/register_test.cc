#include "register.h"

#include <gtest/gtest.h>

#include <map>

namespace pellor::keepd {
namespace {

constexpr std::string_view kName = "pellor-journal";
constexpr std::string_view kExe = "/var/mailserver/Helpers/keepcap/keepcap";
const std::string kStanza =
    "{Enabled=YES;LogLevel=3;Name=pellor-journal;ProgramName=\"/var/mailserver/Helpers/keepcap/keepcap\";"
    "RestartPause=30s;Timeout=30s;}";
const std::string kRule =
    "  (\n"
    "    6,\n"
    "    pellor-journal,\n"
    "    ((\"Message Size\", \"greater than\", 0)),\n"
    "    ((ExternalFilter, pellor-journal))\n"
    "  ),\n";

// Expected new text, or "" when the entry counts as present.
struct Case {
  std::string text;
  std::string expected;
};

TEST(RegisterPlanTest, ChildProcsPresenceAndAppend) {
  const std::string p(kExe);
  const Case cases[] = {
      {"/bin/a\n" + p + "\n", ""},
      {"  " + p + "\t\r\n/bin/b\n", ""},  // blanks and a CR around the path
      {"/bin/a\n" + p, ""},               // last line without LF
      {"/bin/a\n/VAR/mailserver/Helpers/keepcap/keepcap\n",
       "/bin/a\n/VAR/mailserver/Helpers/keepcap/keepcap\n" + p + "\n"},  // other letter case
      {"/bin/a\n" + p + "-old\n", "/bin/a\n" + p + "-old\n" + p + "\n"},
      {"/bin/a", "/bin/a\n" + p + "\n"},
      {"", "\n" + p + "\n"},
  };
  for (const auto& c : cases) {
    FilePlan plan = plan_child_procs(c.text, kExe);
    if (c.expected.empty()) {
      EXPECT_EQ(plan.line, "ChildProcs.data: already present") << c.text;
      EXPECT_FALSE(plan.new_content) << c.text;
    } else {
      EXPECT_EQ(plan.line, "ChildProcs.data: add program path") << c.text;
      EXPECT_EQ(plan.new_content.value_or("<none>"), c.expected) << c.text;
    }
  }
}

TEST(RegisterPlanTest, MainSettingsPresenceAndInsertion) {
  const std::string other = "{Enabled=NO;Name=other;ProgramName=\"x\";}";
  const Case cases[] = {
      {"ExternalFilters = (" + kStanza + ");\n", ""},
      // The name in another value is no entry.
      {"Comment = \"Name=pellor-journal;\";\nExternalFilters = ();\n",
       "Comment = \"Name=pellor-journal;\";\nExternalFilters = (" + kStanza + ");\n"},
      {"ExternalFilters = ({Enabled=yes;Name=\"pellor-journal\";ProgramName=\"" + std::string(kExe) + "\"});", ""},
      {"ExternalFilters = ( );\n", "ExternalFilters = (" + kStanza + ");\n"},
      {"ExternalFilters = (\n  \n);\n", "ExternalFilters = (" + kStanza + ");\n"},
      {"ExternalFilters = ();", "ExternalFilters = (" + kStanza + ");"},
      {"ExternalFilters = (" + other + ",\n);", "ExternalFilters = (" + other + ",\n" + kStanza + ");"},
      {"ExternalFilters = (" + other + ");", "ExternalFilters = (" + other + "," + kStanza + ");"},
      {"ExternalFilters = (" + other + " \n);", "ExternalFilters = (" + other + " \n," + kStanza + ");"},
      // A longer name is another filter.
      {"A=1;\nExternalFilters = ({Name=pellor-journal-2;});\n",
       "A=1;\nExternalFilters = ({Name=pellor-journal-2;}," + kStanza + ");\n"},
      // A ")" inside a quoted value is text; a backslash escapes the next character there.
      {"ExternalFilters = ({Name=av;ProgramName=\"/opt/av (x64)/av\";});",
       "ExternalFilters = ({Name=av;ProgramName=\"/opt/av (x64)/av\";}," + kStanza + ");"},
      {"ExternalFilters = ({P=\"a\\\")\";Q=\"\\\\\"});",
       "ExternalFilters = ({P=\"a\\\")\";Q=\"\\\\\"}," + kStanza + ");"},
      // A list nested in an entry ends inside it, not the filters' list.
      {"ExternalFilters = ({Name=av;Params=(a,(b));ProgramName=\"/bin/av\";});\nLog = (1);",
       "ExternalFilters = ({Name=av;Params=(a,(b));ProgramName=\"/bin/av\";}," + kStanza + ");\nLog = (1);"},
      // The anchor in a comment, in a longer key or inside a value is not the list.
      {"# ExternalFilters = (old);\n// ExternalFilters = (\n/* ExternalFilters = ( */ExternalFilters = ();",
       "# ExternalFilters = (old);\n// ExternalFilters = (\n/* ExternalFilters = ( */ExternalFilters = (" + kStanza +
           ");"},
      {"MyExternalFilters = ();\nExternalFilters = ();", "MyExternalFilters = ();\nExternalFilters = (" + kStanza + ");"},
      {"Other = {ExternalFilters = ();};\nExternalFilters = ();",
       "Other = {ExternalFilters = ();};\nExternalFilters = (" + kStanza + ");"},
      // Comments in the list stay; a ")" in one is text.
      {"ExternalFilters = (\n# none yet )\n);", "ExternalFilters = (\n# none yet )\n" + kStanza + ");"},
      {"ExternalFilters = ({Name=av;} // the old one)\n);",
       "ExternalFilters = ({Name=av;} // the old one)\n," + kStanza + ");"},
      // Spacing is no part of the structure.
      {"ExternalFilters=();", "ExternalFilters=(" + kStanza + ");"},
      {"ExternalFilters  =\t( )", "ExternalFilters  =\t(" + kStanza + ")"},
  };
  for (const auto& c : cases) {
    auto plan = plan_main_settings(c.text, kName, kExe);
    ASSERT_TRUE(plan) << c.text;
    if (c.expected.empty()) {
      EXPECT_EQ(plan->line, "Main.settings: ExternalFilters stanza already present") << c.text;
      EXPECT_FALSE(plan->new_content) << c.text;
    } else {
      EXPECT_EQ(plan->line, "Main.settings: add ExternalFilters stanza (Enabled=YES)") << c.text;
      EXPECT_EQ(plan->new_content.value_or("<none>"), c.expected) << c.text;
    }
  }
  for (const char* bad : {"", "ExternalFilters = (\n", "ExternalFilters = ({P=\"x);\n", "MyExternalFilters = ();",
                          "Other = {ExternalFilters = ();};", "ExternalFilters = none;", "/* ExternalFilters = () */",
                          "ExternalFilters = () /* never closed", "ExternalFilters = (a b);"}) {
    auto plan = plan_main_settings(bad, kName, kExe);
    ASSERT_FALSE(plan) << bad;
    EXPECT_EQ(plan.error().text, "could not locate ExternalFilters list in Main.settings");
  }
  // Two lists: which one the mail server heeds is unknown, so neither is changed.
  for (const char* twice : {"A=1;\nExternalFilters = ({Name=pellor-journal-2;});\nExternalFilters = ();\n",
                            "ExternalFilters = ();\n# between\nExternalFilters = none;"}) {
    auto plan = plan_main_settings(twice, kName, kExe);
    ASSERT_FALSE(plan) << twice;
    EXPECT_EQ(plan.error().text, kTwoFilterLists);
  }
}

// An entry of ours that is disabled or starts another program blocks the plan:
// register changes nothing, the line says what to do.
TEST(RegisterPlanTest, EntryOfOursThatWouldNotRunIsReported) {
  const std::string exe(kExe);
  const std::string but = "Main.settings: registered but ";
  const std::string tail = ": change it by hand or remove it and run register again";
  const Case cases[] = {
      {"ExternalFilters = ({Enabled=NO;Name=pellor-journal;ProgramName=\"" + exe + "\";});", but + "disabled" + tail},
      {"ExternalFilters = ({Name=pellor-journal;ProgramName=\"" + exe + "\";});", but + "disabled" + tail},
      {"ExternalFilters = ({Name=av;},{Enabled=YES;Name=pellor-journal;ProgramName=\"/old/keepcap\";});",
       but + "at /old/keepcap" + tail},
      {"ExternalFilters = ({Enabled=YES;Name=pellor-journal;});", but + "at " + tail},
  };
  for (const auto& c : cases) {
    auto plan = plan_main_settings(c.text, kName, kExe);
    ASSERT_TRUE(plan) << c.text;
    EXPECT_EQ(plan->line, c.expected) << c.text;
    EXPECT_TRUE(plan->blocked) << c.text;
    EXPECT_FALSE(plan->new_content) << c.text;
  }
  // A program path is compared with its escapes undone.
  auto win = plan_main_settings("ExternalFilters = ({Enabled=YES;Name=pj;ProgramName=\"C:\\\\K\\\\keepcap.exe\";});",
                                "pj", "C:\\K\\keepcap.exe");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->line, "Main.settings: ExternalFilters stanza already present");
  EXPECT_FALSE(win->blocked);
}

TEST(RegisterPlanTest, StanzaDoublesEveryBackslashOnly) {
  EXPECT_EQ(external_filter_stanza("pj", "C:\\MailServer\\Helpers\\keepcap\\keepcap.exe"),
            "{Enabled=YES;LogLevel=3;Name=pj;ProgramName=\"C:\\\\MailServer\\\\Helpers\\\\keepcap\\\\keepcap.exe\";"
            "RestartPause=30s;Timeout=30s;}");
  EXPECT_EQ(external_filter_stanza("pj", "/a b/c\\\\d"),
            "{Enabled=YES;LogLevel=3;Name=pj;ProgramName=\"/a b/c\\\\\\\\d\";RestartPause=30s;Timeout=30s;}");
}

TEST(RegisterPlanTest, RulesPresenceAndInsertion) {
  const Case cases[] = {
      {"(\n  (\n    5,\n    ((ExternalFilter, pellor-journal))\n  ),\n)\n", ""},
      {"(\n  (\n    7,\n    pellor-journal,\n  ),\n)\n", ""},  // the name ending a line
      {"(\n  (1, other, (), ()),\n)\n", "(\n" + kRule + "  (1, other, (), ()),\n)\n"},
      {"()", "(" + kRule + ")"},  // no LF after the first "("
      {"# rules\n(\n)\n", "# rules\n(\n" + kRule + ")\n"},
      // CR LF files: the name before a CR does not count, the rule goes after the LF.
      {"(\r\n  pellor-journal,\r\n)\r\n", "(\r\n" + kRule + "  pellor-journal,\r\n)\r\n"},
  };
  for (const auto& c : cases) {
    auto plan = plan_rules_settings(c.text, kName);
    ASSERT_TRUE(plan) << c.text;
    if (c.expected.empty()) {
      EXPECT_EQ(plan->line, "Rules.settings: rule already present") << c.text;
      EXPECT_FALSE(plan->new_content) << c.text;
    } else {
      EXPECT_EQ(plan->line, "Rules.settings: add ExternalFilter rule (priority 6, all mail)") << c.text;
      EXPECT_EQ(plan->new_content.value_or("<none>"), c.expected) << c.text;
    }
  }
  auto plan = plan_rules_settings("no list here\n", kName);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text, "could not parse Rules.settings outer list");
}

// The files are read and analysed in order and the first failure stops: a
// later file is not even read.
TEST(RegisterPlanTest, BuildStopsAtFirstFailureInFileOrder) {
  struct BuildCase {
    std::map<std::string, std::string> files;  // absent name: read fails "missing <name>"
    std::string error;                          // "" when the plan builds
    std::vector<std::string> reads;
  } cases[] = {
      {{}, "missing ChildProcs.data", {"ChildProcs.data"}},
      {{{"ChildProcs.data", ""}, {"Main.settings", "x"}},
       "could not locate ExternalFilters list in Main.settings",
       {"ChildProcs.data", "Main.settings"}},
      {{{"ChildProcs.data", ""}, {"Main.settings", "ExternalFilters = ()"}},
       "missing Rules.settings",
       {"ChildProcs.data", "Main.settings", "Rules.settings"}},
      {{{"ChildProcs.data", ""}, {"Main.settings", "ExternalFilters = ()"}, {"Rules.settings", "()"}},
       "",
       {"ChildProcs.data", "Main.settings", "Rules.settings"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reads;
    auto reader = [&](std::string_view name) -> Result<std::string> {
      reads.emplace_back(name);
      auto it = c.files.find(std::string(name));
      if (it == c.files.end()) return fail(ErrorKind::NotFound, "missing " + std::string(name));
      return it->second;
    };
    auto plan = build_registration_plan(reader, kName, kExe);
    EXPECT_EQ(plan ? "" : plan.error().text, c.error);
    EXPECT_EQ(reads, c.reads);
    if (plan) {
      EXPECT_TRUE(plan->needs_change());
      EXPECT_EQ(plan->files[1].new_content.value_or(""), "ExternalFilters = (" + kStanza + ")");
    }
  }
}

}  // namespace
}  // namespace pellor::keepd
