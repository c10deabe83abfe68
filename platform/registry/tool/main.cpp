// tarv-reg: reads, writes and watches the registry store from the command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace reg = tarv::platform::registry;

namespace {

// Printed to standard output for --help and to standard error after a usage error. The tool's
// tests look for some of these phrases word for word.
constexpr std::string_view kUsage =
    "usage: tarv-reg [--root DIR] COMMAND ARGS...\n"
    "\n"
    "Reads and writes the registry store under DIR, else $TARV_REGISTRY_ROOT,\n"
    "else /var/lib/tarv/registry. KEY is written like HKLM\\SOFTWARE\\Tarv\\Product;\n"
    "key and value names are matched without regard to case.\n"
    "\n"
    "commands:\n"
    "  query KEY [NAME]           without NAME: the key's values (name, type, data) and\n"
    "                             subkeys; with NAME: the value's data alone on one line\n"
    "  add [--secret] KEY NAME TYPE DATA\n"
    "                             sets a value, creating the key when missing (with\n"
    "                             --secret a new key is readable by its owner only)\n"
    "  delete KEY [NAME]          deletes the key with all below it, or one value\n"
    "  watch KEY                  prints a line per change below KEY until interrupted\n"
    "\n"
    "TYPE is one of REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY.\n"
    "DATA: text; multi-strings separated by \\0; numbers in decimal or 0x hex; binary as hex.\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 wrong usage\n";

// Returns the exit status for wrong usage, so callers can report and leave in one statement.
int usage_error(std::string_view message) {
  std::cerr << "tarv-reg: " << message << "\n\n" << kUsage;
  return 2;
}

// The counterpart for commands that were well formed but failed in the store or on their data. It
// prints no usage text.
int failure(const reg::Error& error) {
  std::cerr << "tarv-reg: " << error.message << '\n';
  return 1;
}

// Expects one or two arguments, which main has checked. With a name it prints the bare data, which
// scripts can take without parsing.
int query(const reg::Registry& registry, const std::vector<std::string>& args) {
  if (args.size() == 2) {
    auto value = registry.get_value(args[0], args[1]);
    if (!value) return failure(value.error());
    std::cout << reg::format_data(*value) << '\n';
    return 0;
  }
  auto values = registry.list_values(args[0]);
  if (!values) return failure(values.error());
  // Both lists are fetched before anything is printed, so a failure leaves standard output empty
  // instead of cut short.
  auto subkeys = registry.list_subkeys(args[0]);
  if (!subkeys) return failure(subkeys.error());
  std::cout << args[0] << '\n';
  for (const auto& [name, value] : *values) {
    // A value with an empty name is the key's default value and would otherwise print as a blank
    // column.
    std::cout << "    " << (name.empty() ? "(Default)" : name) << "    "
              << reg::type_name(value.type) << "    " << reg::format_data(value) << '\n';
  }
  // list_subkeys returns bare names, so the key is put in front as the user typed it. The printed
  // path can be passed straight back to the tool.
  for (const auto& subkey : *subkeys) std::cout << args[0] << '\\' << subkey << '\n';
  return 0;
}

// Needs exactly four arguments. Type and data are parsed before the store is touched, so bad input
// leaves no key behind.
int add(const reg::Registry& registry, const std::vector<std::string>& args, bool secret) {
  auto type = reg::parse_type_name(args[2]);
  if (!type) return usage_error("unknown type \"" + args[2] + "\"");
  auto value = reg::parse_data(*type, args[3]);
  if (!value) return failure(value.error());
  // A new key appears with its first value in one step.
  reg::NamedValue named{args[1], *value};
  auto created = registry.create_key(args[0], {&named, 1}, reg::KeyOptions{secret});
  if (!created) return failure(created.error());
  // create_key does not write the value when the key already exists, so it is set separately here.
  // On this path the secret flag is not passed on, as it applies only to a new key.
  if (!*created) {
    if (auto st = registry.set_value(args[0], args[1], *value); !st) return failure(st.error());
  }
  return 0;
}

// The number of arguments decides what goes: a key and a name remove one value, a key alone
// removes the key with its subkeys.
int remove(const reg::Registry& registry, const std::vector<std::string>& args) {
  auto st = args.size() == 2 ? registry.delete_value(args[0], args[1])
                             : registry.delete_key(args[0]);
  return st ? 0 : failure(st.error());
}

// Does not return 0: it runs until a wait fails or a signal ends the process.
int watch(const reg::Registry& registry, const std::string& key) {
  auto watcher = registry.watch(key, reg::WatchScope::subtree);
  if (!watcher) return failure(watcher.error());
  while (true) {
    // No time limit is given, so a quiet store does not end the loop.
    auto changes = (*watcher)->wait(std::nullopt);
    if (!changes) return failure(changes.error());
    for (const auto& change : *changes) {
      switch (change.kind) {
        case reg::Change::Kind::values_changed:
          std::cout << "changed ";
          break;
        case reg::Change::Kind::key_created:
          std::cout << "created ";
          break;
        case reg::Change::Kind::key_deleted:
          std::cout << "deleted ";
          break;
      }
      // endl flushes after each change. With output going to a pipe, a plain newline could sit in
      // the buffer while the reader waits.
      std::cout << change.key << std::endl;
    }
  }
}

}  // namespace

// Takes leading options first, then the command, then hands the remaining arguments to the
// function for that command. The functions index into their arguments without checking, so the
// counts must be verified here.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root;
  bool secret = false;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args[0] == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (args[0] == "--root" && args.size() >= 2) {
      // When --root is given more than once, the last one wins.
      root = args[1];
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    return usage_error("unknown option \"" + args[0] + "\"");
  }
  if (args.empty()) return usage_error("no command given");
  std::string command = args[0];
  args.erase(args.begin());
  // This option belongs to add alone and is recognised only directly after it. It is removed
  // before the arguments are counted, so add still sees exactly four.
  if (command == "add" && !args.empty() && args[0] == "--secret") {
    secret = true;
    args.erase(args.begin());
  }

  // A failed open is not reported yet. The argument count is checked first, so wrong usage gives
  // exit status 2 even when the store cannot be opened.
  auto registry = root.empty() ? reg::Registry::open() : reg::Registry::open(root);
  // Both bounds are inclusive and count only what follows the command.
  auto need = [&](size_t min, size_t max) { return args.size() >= min && args.size() <= max; };
  if (command == "query") {
    if (!need(1, 2)) return usage_error("query takes KEY [NAME]");
    if (!registry) return failure(registry.error());
    return query(*registry, args);
  }
  if (command == "add") {
    if (!need(4, 4)) return usage_error("add takes KEY NAME TYPE DATA");
    if (!registry) return failure(registry.error());
    return add(*registry, args, secret);
  }
  if (command == "delete") {
    if (!need(1, 2)) return usage_error("delete takes KEY [NAME]");
    if (!registry) return failure(registry.error());
    return remove(*registry, args);
  }
  if (command == "watch") {
    if (!need(1, 1)) return usage_error("watch takes KEY");
    if (!registry) return failure(registry.error());
    return watch(*registry, args[0]);
  }
  return usage_error("unknown command \"" + command + "\"");
}
