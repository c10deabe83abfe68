/*
 * Turns command-line arguments into writes through string pointers that the program has
 * registered. String stores the default in the target at once, and Parse later overwrites it, so
 * registration comes first and the targets must outlive parsing. A failing Parse leaves the values
 * it has already written in place.
 */
#include "keyfold/cmd/backup-tool/flags.h"

#include <algorithm>
#include <cstdio>

namespace keyfold::flags {

void FlagSet::String(std::string* target, std::string name, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  // Moves from defaultValue, so the target has to be assigned before this.
  flags_.push_back({target, std::move(name), std::move(defaultValue), std::move(usage)});
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    text += "  -" + f->name + " string\n    \t" + f->usage;
    if (!f->defaultValue.empty()) text += " (default \"" + f->defaultValue + "\")";
    text += "\n";
  }
  return text;
}

FlagSet::Outcome FlagSet::Fail(const std::string& complaint) const {
  std::fprintf(stderr, "%s\n%s", complaint.c_str(), Usage().c_str());
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::Parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-x=a=b" gives x the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto flag = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      // Checked after the registered flags, so a program can define its own "h" or "help".
      if (name == "h" || name == "help") {
        std::fputs(Usage().c_str(), stderr);
        return Outcome::Help;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= argc) return Fail("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like: "-x -y" gives x the value "-y".
      value = argv[++i];
    }
    *flag->target = value;
  }
  return Outcome::Parsed;
}

}  // namespace keyfold::flags
