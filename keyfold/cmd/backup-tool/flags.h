// Command-line flags of the identity provider's tools: text flags written
// with one or two leading dashes, the value either as the next argument or
// after "=" ("-x v", "-x=v", "--x v"). Names are case-sensitive. "-h" and
// "-help" ask for the usage; parsing stops at "--" or the first argument that
// is not a flag.
#pragma once

#include <string>
#include <vector>

namespace keyfold::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text flag; the value is written to target when given.
  void String(std::string* target, std::string name, std::string defaultValue, std::string usage);

  enum class Outcome { Parsed, Help, Error };
  // Parses argv[1..]. Help and Error have written the usage (and the complaint) to standard error;
  // the program then ends with exit code 0 or 2.
  Outcome Parse(int argc, char** argv);

  std::string Usage() const;

 private:
  struct Flag {
    std::string* target;
    std::string name, defaultValue, usage;
  };
  Outcome Fail(const std::string& complaint) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// The exit code for an outcome that ends the program: 0 for Help, 2 for Error.
inline int ExitCodeOf(FlagSet::Outcome outcome) {
  return outcome == FlagSet::Outcome::Help ? 0 : 2;
}

}  // namespace keyfold::flags
