// A small command-line option parser.
//
// Options are written "-name", "--name", "-name=value" or, for text and
// number options, "-name value". Parsing stops at the first argument that
// is not an option (anything shorter than two bytes or not starting with
// "-", a lone "-" included) and after "--", which is consumed; what is left
// over is available from Args. A boolean option never takes the next
// argument as its value; "-name=false" sets it to false.
//
// The parser never ends the process and never throws: Parse returns an
// outcome and the caller picks the exit status. On an error Parse has
// already written the error line to the output descriptor and called the
// usage function. "-help" and "--help", unless an option named "help" is
// defined, call the usage function and return ParseOutcome::Help.
//
// The set knows nothing of any program's options; the caller defines them.
//
// Ownership: a FlagSet stores pointers to the variables that StringVar,
// BoolVar and IntVar bind; they must outlive every Parse call. The set owns
// nothing else of the caller's.
//
// Thread safety: none. A FlagSet is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "result.h"

namespace base {

enum class ParseOutcome {
  Ok,     // all options parsed; Args holds what was left over
  Help,   // "-help" or "--help": the usage function has been called
  Error,  // a bad option: the error line has been written, usage called
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // StringVar defines a text option: *p is set to defaultValue now and to
  // the option's value when Parse meets it. Errors: a name that is empty,
  // starts with "-", contains "=", or is already defined.
  [[nodiscard]] Error StringVar(std::string* p, std::string name, std::string defaultValue,
                                std::string usage);

  // BoolVar defines a boolean option, like StringVar.
  [[nodiscard]] Error BoolVar(bool* p, std::string name, bool defaultValue, std::string usage);

  // IntVar defines a whole-number option whose value must lie in [min, max]
  // (see ParseInt); anything else is a bad option: "invalid value "V" for
  // -NAME: not a whole number from MIN to MAX". The default is not checked
  // against the range. Errors: those of StringVar.
  [[nodiscard]] Error IntVar(int64_t* p, std::string name, int64_t defaultValue, int64_t min,
                             int64_t max, std::string usage);

  // SetUsage installs the function that Parse calls to show the usage text.
  // Until one is installed, usage is "Options:" and the option list.
  void SetUsage(std::function<void()> usage);

  // SetOutput chooses the descriptor that error lines (and the default usage
  // text) go to; the default is standard error. The set does not own it.
  void SetOutput(int fd);
  int Output() const { return output; }

  // Parse reads args, the arguments after the program's name, from left to
  // right. Every output is one write(2) per printed piece: the error line,
  // then whatever the usage function writes.
  ParseOutcome Parse(std::span<const std::string> args);

  // Args returns the arguments that the last Parse left over.
  const std::vector<std::string>& Args() const { return rest; }

  // OptionsEnded tells whether the last Parse stopped at "--": then every
  // argument in Args is an operand, whatever it looks like.
  bool OptionsEnded() const { return optionsEnded; }

  // Defaults returns the option list: one entry per option in byte order of
  // the names, each with its help text and its default where that is not
  // the empty text or false.
  std::string Defaults() const;

 private:
  enum class Kind { Text, Bool, Int };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defaultValue;  // as text: "true"/"false" for booleans
    std::string* text = nullptr;
    bool* flag = nullptr;
    int64_t* number = nullptr;
    int64_t min = 0, max = 0;  // the range of a number
  };

  Error define(std::string name, Flag f);
  // parseOne handles args[i] and any value it consumes, advancing i. It
  // returns false when parsing stops.
  bool parseOne(std::span<const std::string> args, size_t& i, ParseOutcome& outcome);
  bool setValue(const std::string& name, Flag& f, std::span<const std::string> args, size_t& i,
                bool hasValue, std::string value);
  void fail(const std::string& msg);
  void usageNow();

  std::map<std::string, Flag> flags;  // byte order of names, as the list shows them
  std::function<void()> usageFn;
  int output = 2;
  std::vector<std::string> rest;
  bool optionsEnded = false;
};

// ParseBool reads the boolean texts an option accepts: "1", "t", "T",
// "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False". Any
// other text gives the error "parse error".
Result<bool> ParseBool(std::string_view s);

}  // namespace base
