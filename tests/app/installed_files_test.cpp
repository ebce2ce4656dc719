// What an installation holds besides the programs: each program's --help and --version, and the
// updater's man page and bash completion, which the build generates from the option table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "helixport_version.h"
#include "tests/app/tool_runner.h"

namespace {

using Words = std::vector<std::string>;
using WordSet = std::set<std::string>;

// The installed share tree is found relative to the binary directory, so the installed layout is
// what gets tested: bin/../share/man/man1/helixport-updater.1.
const std::string SHARE_DIR = std::string(HELIXPORT_BIN_DIR) + "/../share";
const std::string MAN_PAGE = SHARE_DIR + "/man/man1/helixport-updater.1";
const std::string COMPLETION = SHARE_DIR + "/bash-completion/completions/helixport-updater";

// A file that cannot be opened reads as an empty string, which the man page test then treats as a
// failure.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// What the generated completion offers for `words` after the program name (the last word is the
/// one being completed), run by bash in `directory` with HOME set to it.
WordSet complete(const Words& words, const std::string& directory) {
    // Under bash -c, $0 becomes "helixport-updater" and $1 the directory; after the shift, $@
    // holds only the words, so COMP_WORDS is the program name plus the words, and COMP_CWORD=$#
    // points at the last one. For example, {"-t", ""} gives COMP_WORDS=(helixport-updater -t "")
    // and COMP_CWORD=2.
    const std::string script = "cd \"$1\" && HOME=$1 && shift && source \"" + COMPLETION +
                               "\" && COMP_WORDS=(\"$0\" \"$@\") && COMP_CWORD=$# && _helixport_updater && "
                               "printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The order matters: the word after the script fills $0, and the directory fills $1.
    Words args = {"-c", script, "helixport-updater", directory};
    args.insert(args.end(), words.begin(), words.end());
    ToolRun run = run_tool("/bin/bash", args);
    EXPECT_EQ(run.status, 0) << run.err;
    WordSet offered;
    std::istringstream lines(run.out);
    // Empty lines are skipped because printf with an empty COMPREPLY still prints one blank line,
    // and "nothing offered" must come out as an empty set.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.insert(line);
    return offered;
}

}  // namespace

TEST(InstalledFiles, EveryProgramAnswersHelpAndVersionWrongUsageGoesToStandardError) {
    struct Case {
        const char* program;
        std::string helpBegins;
        std::string version;
        Words wrongUsage;
        int wrongStatus;
    };
    const Case cases[] = {
        {"helixport-updater",
         "Updater (Version: " HELIXPORT_VERSION " Sep 13 2024)\n\nApplication Usage:",
         "Updater (Version: " HELIXPORT_VERSION " Sep 13 2024)\n",
         {"-Y"},
         1},
        {"helixport-sim", "Usage: helixport-sim", "helixport-sim " HELIXPORT_VERSION "\n", {"--bogus"}, 2},
        {"helixport-isp-sim",
         "Usage: helixport-isp-sim",
         "helixport-isp-sim " HELIXPORT_VERSION "\n",
         {"--bogus"},
         2},
        {"helixport-sdp-sim",
         "Usage: helixport-sdp-sim",
         "helixport-sdp-sim " HELIXPORT_VERSION "\n",
         {"--bogus"},
         2},
        {"helixport-update-server",
         "Usage: helixport-update-server",
         "helixport-update-server " HELIXPORT_VERSION "\n",
         {"--port", "http"},
         2},
        {"helixport-bird",
         "usage: helixport-bird",
         "helixport-bird " HELIXPORT_VERSION "\n",
         {"frobnicate"},
         1},
    };
    // Each program must print its help on standard output with exit 0, and print its exact version
    // line. Wrong usage must give that program's own status (1 or 2) and text on standard error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ToolRun help = run_tool(c.program, {"--help"});
        EXPECT_EQ(help.status, 0);
        // Calling rfind with a position of 0 is a prefix test: it returns 0 only when the output
        // begins with helpBegins.
        EXPECT_EQ(help.out.rfind(c.helpBegins, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        ToolRun version = run_tool(c.program, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, c.version);
        EXPECT_EQ(version.err, "");
        ToolRun wrong = run_tool(c.program, c.wrongUsage);
        EXPECT_EQ(wrong.status, c.wrongStatus);
        EXPECT_NE(wrong.err, "");
        // The updater's banner is its one line on standard output, also then.
        EXPECT_EQ(wrong.out, c.program == std::string("helixport-updater") ? c.version : "");
    }
}

TEST(InstalledFiles, ManPageListsEveryOptionOfTheTable) {
    const std::string page = read_text(MAN_PAGE);
    ASSERT_NE(page, "") << MAN_PAGE;
    for (const OptionRow& row : option_table()) {
        std::string option;
        // The man page escapes each hyphen as \-, so "-OVERRIDE" is searched for as
        // "\n\fB\-OVERRIDE\fR", in bold at the start of a line.
        for (const char* c = row.text; *c != '\0'; ++c) option += *c == '-' ? "\\-" : std::string(1, *c);
        EXPECT_NE(page.find("\n\\fB" + option + "\\fR"), std::string::npos) << row.text;
    }
    // A leftover '@' means a placeholder in the template was not substituted.
    EXPECT_EQ(page.find('@'), std::string::npos) << "a template field was left";
    EXPECT_EQ(page.rfind(".TH HELIXPORT-UPDATER 1 \"\" \"helixport-updater " HELIXPORT_VERSION "\"", 0), 0u);
}

TEST(InstalledFiles, CompletionOffersEveryOptionAndTheValuesItKnows) {
    TempDir dir;
    const std::string store = dir.path() + "/other/updater";
    // The store named by -i holds two serial-number folders and a non-hex "notes" folder, and
    // ~/.veltrane/updater holds one. The cases expect only the hex folders to be offered.
    for (const std::string& folder :
         {dir.path() + "/other", store, store + "/0A1B2C3D", store + "/DEADBEEF", store + "/notes",
          dir.path() + "/.veltrane", dir.path() + "/.veltrane/updater",
          dir.path() + "/.veltrane/updater/0A0B0C0D", dir.path() + "/sub"})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    // Each temporary ofstream creates an empty file. "12345678" is a file rather than a folder, so
    // it must not be offered as a serial number.
    for (const char* file : {"/a.bird", "/b.txt", "/other/updater/12345678"})
        std::ofstream(dir.path() + file);

    WordSet every;
    for (const OptionRow& row : option_table()) every.insert(row.text);
    // A lone "-" must offer exactly the full set of option texts from the table, no more and no
    // less.
    EXPECT_EQ(complete({"-"}, dir.path()), every);
    // After another option, the prefix "-OV" narrows the choices to the one matching option.
    EXPECT_EQ(complete({"-D", "-OV"}, dir.path()), WordSet{"-OVERRIDE"});

    struct Case {
        Words words;
        WordSet offered;
    };
    const Case cases[] = {
        {{"-t", ""}, {"USB", "TCP", "RECOVER"}},
        {{"-U", "-t", "R"}, {"RECOVER"}},
        {{"-o", "1"}, {"19200", "115200"}},
        // the serial-number folders of the store that -i names, else of ~/.veltrane
        {{"-i", "other", "-d", ""}, {"0A1B2C3D", "DEADBEEF"}},
        {{"-d", "0"}, {"0A0B0C0D"}},
        {{"-f", ""}, {".veltrane", "a.bird", "other", "sub"}},
        {{"-i", "o"}, {"other"}},
        // a value the shell cannot know: nothing, never the options
        {{"-b", ""}, {}},
        {{"-u", "-"}, {}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) line += " " + word;
        EXPECT_EQ(complete(c.words, dir.path()), c.offered) << line;
    }
    // No option that takes a value is completed with options.
    for (const OptionRow& row : option_table()) {
        // For every option with a required value, completing "-" after it must not offer options;
        // "-D" is checked as a representative.
        if (row.argument == OptionArgument::Required) {
            EXPECT_EQ(complete({row.text, "-"}, dir.path()).count("-D"), 0u) << row.text;
        }
    }
}
