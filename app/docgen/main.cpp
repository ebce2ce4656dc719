// helixport-docgen: writes the updater's manual page and bash completion from their templates,
// with the options drawn from the same table that drives the scanner and the usage text.
//   helixport-docgen man TEMPLATE OUT          replaces @OPTIONS@, @VERSION@ and @RULES_FILE@
//   helixport-docgen completion TEMPLATE OUT   replaces @OPTIONS@ and @VALUE_CASES@
// Runs at build time; a bad argument or file gives a message on standard error and status 1.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/CommandLine.h"
#include "helixport_paths.h"
#include "helixport_version.h"

namespace {

/// Text for roff: hyphens as \-, backslashes as \e, a line-leading control character escaped.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

/// The option column in roff: words that are options in bold, "or" in roman, and each run of
/// argument words ("<build number>") in italics.
std::string roff_column(const std::string& column) {
    std::istringstream words(column);
    std::string out, font;
    for (std::string word; words >> word;) {
        const std::string wordFont = word[0] == '-' ? "\\fB" : word == "or" ? "\\fR" : "\\fI";
        if (!out.empty()) out += (wordFont == font) ? " " : "\\fR ";
        if (wordFont != font || out.empty()) out += wordFont;
        font = wordFont;
        out += roff(word);
    }
    return out + "\\fR";
}

/// One entry of the options section. A description with a blank line (the -X package list) keeps
/// its line breaks; others fill as a paragraph.
void man_entry(std::ostream& out, const OptionRow& row) {
    out << ".TP\n" << roff_column(row.column) << "\n";
    bool lines = false;
    for (const std::string& line : row.description) lines = lines || line.empty();
    for (size_t i = 0; i < row.description.size(); ++i) {
        const std::string& line = row.description[i];
        if (lines && i > 0) out << (line.empty() ? ".sp\n" : ".br\n");
        if (!line.empty()) out << roff(line) << "\n";
    }
}

std::string man_options() {
    struct Section {
        UsageSection section;
        const char* title;
    };
    static const Section sections[] = {
        {UsageSection::Parameters, "Parameters to commands"},
        {UsageSection::Commands, "Commands"},
        {UsageSection::ExtendedParameters, "Extended parameters"},
        {UsageSection::ExtendedCommands, "Extended commands"},
        {UsageSection::Output, "Output for scripts"},
        {UsageSection::Hidden, "Other options"},
    };
    std::ostringstream out;
    for (const Section& section : sections) {
        out << ".SS \"" << section.title << "\"\n";
        for (const OptionRow& row : option_table())
            if (row.section == section.section) man_entry(out, row);
    }
    return out.str();
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

/// The shell code that completes the value of row, a completion function of the template.
std::string value_completion(const OptionRow& row) {
    switch (row.action) {
        case OptionAction::Transport: {
            std::vector<std::string> names;
            for (const TransportName& name : transport_names()) names.push_back(name.text);
            return "_helixport_updater_words \"" + joined(names) + "\"";
        }
        case OptionAction::BaudRate: {
            std::vector<std::string> rates;
            for (uint32_t rate : serial_line_rates()) rates.push_back(std::to_string(rate));
            return "_helixport_updater_words \"" + joined(rates) + "\"";
        }
        case OptionAction::Serial:
            return "_helixport_updater_serials";
        case OptionAction::Text:
            if (row.field == &Parameters::birdFile) return "_helixport_updater_files '*.bird'";
            if (row.field == &Parameters::serialPort) return "_helixport_updater_ports";
            if (row.field == &Parameters::storeDirectory) return "_helixport_updater_directories";
            if (row.field == &Parameters::logFile) return "_helixport_updater_files ''";
            return ":";
        default:
            return ":";  // a value the shell cannot know (a build number, a mask, a URL)
    }
}

std::string completion_cases() {
    std::ostringstream out;
    for (const OptionRow& row : option_table())
        if (row.argument == OptionArgument::Required)
            out << "        " << row.text << ")\n            " << value_completion(row)
                << "\n            return ;;\n";
    return out.str();
}

std::string completion_options() {
    std::vector<std::string> options;
    for (const OptionRow& row : option_table()) options.push_back(row.text);
    return joined(options);
}

/// Replaces every occurrence of token in text.
void replace_all(std::string& text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

bool read_file(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[1], "man") != 0 && strcmp(argv[1], "completion") != 0)) {
        fprintf(stderr, "usage: helixport-docgen man|completion TEMPLATE OUT\n");
        return 1;
    }
    std::string text;
    if (!read_file(argv[2], text)) {
        fprintf(stderr, "helixport-docgen: cannot read %s\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "man") == 0) {
        replace_all(text, "@OPTIONS@\n", man_options());
        replace_all(text, "@VERSION@", HELIXPORT_VERSION);
        replace_all(text, "@RULES_FILE@", HELIXPORT_UDEV_RULES_FILE);
    } else {
        replace_all(text, "@VALUE_CASES@\n", completion_cases());
        replace_all(text, "@OPTIONS@", completion_options());
    }
    // Written whole to a temporary name and renamed, so a failed run leaves no half-written file.
    std::string temporary = std::string(argv[3]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            fprintf(stderr, "helixport-docgen: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (rename(temporary.c_str(), argv[3]) != 0) {
        fprintf(stderr, "helixport-docgen: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
