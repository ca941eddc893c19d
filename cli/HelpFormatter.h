// Help text for both command lines, laid out so that it reads well and makes a good man page
// (help2man): each verb on a line of its own with its arguments, its description below; with
// --help-all the verb's options after it. Range checks print no "INT in [0 - 255]": the options'
// own texts give their ranges in words (see Within).
#pragma once

#include <CLI/CLI.hpp>
#include <sstream>
#include <string>

namespace cli {

// A range check that adds nothing to the option's type name in the help.
template <typename T>
CLI::Validator Within(T low, T high) {
    CLI::Validator range = CLI::Range(low, high);
    range.description("");
    return range;
}

class HelpFormatter : public CLI::Formatter {
public:
    // `heading`: what the program calls its verbs ("Verbs", "Commands").
    explicit HelpFormatter(std::string heading) : m_heading(std::move(heading)) {}

    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        std::ostringstream out;
        out << '\n' << m_heading << ":\n";
        for (const CLI::App* verb : app->get_subcommands({})) {
            out << "  " << verb->get_name() << Arguments(verb) << '\n'
                << Indent(kDescriptionColumn) << verb->get_description() << '\n';
            if (mode == CLI::AppFormatMode::All) {
                for (const CLI::Option* option : OwnOptions(verb)) {
                    out << OptionLine(option);
                }
            }
        }
        return out.str();
    }

private:
    static constexpr size_t kDescriptionColumn = 30;

    static std::string Indent(size_t width) { return std::string(width, ' '); }

    static std::vector<const CLI::Option*> OwnOptions(const CLI::App* verb) {
        return verb->get_options([verb](const CLI::Option* option) {
            return option != verb->get_help_ptr() && option != verb->get_help_all_ptr();
        });
    }

    // " CODE LENGTH [OPTIONS]": the positional arguments, then whether there is more.
    static std::string Arguments(const CLI::App* verb) {
        std::string text;
        bool options = false;
        for (const CLI::Option* option : OwnOptions(verb)) {
            if (option->get_positional()) {
                text += " " + option->get_name();
            } else {
                options = true;
            }
        }
        return options ? text + " [OPTIONS]" : text;
    }

    // "    --param N          32-bit parameter"; a positional by its name alone.
    static std::string OptionLine(const CLI::Option* option) {
        std::string names =
            option->get_positional() ? option->get_name() : option->get_name(false, true);
        if (!option->get_positional() && !option->get_type_name().empty() &&
            option->get_type_size_max() > 0) {
            names += " " + option->get_type_name();
        }
        std::string line = "    " + names;
        line += line.size() + 2 <= kDescriptionColumn ? Indent(kDescriptionColumn - line.size())
                                                      : "\n" + Indent(kDescriptionColumn);
        return line + option->get_description() + '\n';
    }

    std::string m_heading;
};

}  // namespace cli
