// karvictl: looks into and changes the tree of the service "KARVI".
//
//   karvictl [--json] [--show-secret] COMMAND ...
//
// Resources are named by their paths ("/", "/1/20"), attributes by their resource's path and
// their numeric id. `karvictl COMMAND --help` describes each command; commands.h lists the exit
// codes.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <iostream>

#include "commands.h"
#include "inspect.h"

using namespace karvictl;

namespace {

// The canonical text of a boolean argument, or a usage Failure.
std::string BooleanArgument(const std::string& text) {
  for (const char* yes : {"true", "1", "yes", "on"}) {
    if (text == yes) {
      return "true";
    }
  }
  for (const char* no : {"false", "0", "no", "off"}) {
    if (text == no) {
      return "false";
    }
  }
  throw Failure{kUsage, "not a boolean: '" + text + "' (use true or false)"};
}

void IntegerArgument(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size() && value >= INT_MIN && value <= INT_MAX) {
      return;
    }
  } catch (const std::exception&) {
  }
  throw Failure{kUsage, "not an integer: '" + text + "'"};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Looks into and changes the tree of the karvi persistence service"};
  app.require_subcommand(1);
  app.footer(
      "Paths: / is the root, /1/20 the child 20 of the root's child 1; attributes are named by "
      "their numeric id.\nExit codes: 0 success, 1 not found, 2 usage error, 3 refused by the "
      "service, 4 service not running or connection lost.");
  app.fallthrough();
  Output output;
  app.add_flag("--json", output.json, "Print JSON (one object per line for watch)");
  app.add_flag("--show-secret", output.showSecret, "Show the values of secret attributes");

  std::string path = "/";
  int id = 0;
  bool raw = false;

  auto* tree = app.add_subcommand("tree", "Show a resource, its attributes and its subtree");
  tree->add_option("PATH", path, "Resource path (default /)");

  auto* get = app.add_subcommand("get", "Print the value of an attribute");
  get->add_option("PATH", path, "Resource path")->required();
  get->add_option("ATTR", id, "Attribute id")->required();
  get->add_flag("--raw", raw, "The value exactly as stored, not its normalised form");

  SetRequest set;
  bool asInt = false;
  bool asBool = false;
  auto* setCommand = app.add_subcommand("set", "Write the value of an attribute");
  setCommand->add_option("PATH", set.path, "Resource path")->required();
  setCommand->add_option("ATTR", set.id, "Attribute id")->required();
  setCommand->add_option("VALUE", set.value, "The new value")->required();
  auto* intFlag = setCommand->add_flag("--int", asInt, "Write VALUE as an integer");
  setCommand->add_flag("--bool", asBool, "Write VALUE as a boolean (true/false)")
      ->excludes(intFlag);
  setCommand->add_flag("--secret", set.secret,
                       "Write through the secret channel (needed for secret attributes)");
  setCommand->add_flag("--raw", set.raw, "Store VALUE exactly, without normalising it");

  ResourceRequest mkres;
  auto* mkresCommand = app.add_subcommand("mkres", "Create a child resource");
  mkresCommand->add_option("PATH", mkres.path, "Path of the parent resource")->required();
  mkresCommand->add_option("--id", mkres.id, "Resource id of the new child")->required();
  mkresCommand->add_flag("--temporary", mkres.temporary, "Keep it in memory only");
  mkresCommand->add_flag("--read-only", mkres.readOnly,
                         "Refuse writes to its attributes that inherit their access");

  auto* rmres = app.add_subcommand("rmres", "Remove a resource and its subtree");
  rmres->add_option("PATH", path, "Resource path")->required();

  AttributeRequest mkattr;
  std::string initial;
  auto* mkattrCommand = app.add_subcommand("mkattr", "Create an attribute");
  mkattrCommand->add_option("PATH", mkattr.path, "Resource path")->required();
  mkattrCommand->add_option("ID", mkattr.id, "Attribute id")->required();
  auto* valueOption = mkattrCommand->add_option("VALUE", initial, "Initial value (default empty)");
  mkattrCommand->add_flag("--secret", mkattr.secret,
                          "A secret value: kept in memory only, never shown without --show-secret");
  mkattrCommand->add_flag("--temporary", mkattr.temporary, "Keep it in memory only");
  mkattrCommand->add_flag("--read-only", mkattr.readOnly, "Refuse writes after its creation");
  mkattrCommand->add_flag("--notify", mkattr.notify, "Tell attribute listeners of its writes");

  auto* rmattr = app.add_subcommand("rmattr", "Remove an attribute");
  rmattr->add_option("PATH", path, "Resource path")->required();
  rmattr->add_option("ID", id, "Attribute id")->required();

  auto* watch = app.add_subcommand("watch", "Print the changes of a resource until interrupted");
  watch->add_option("PATH", path, "Resource path")->required();

  unsigned watchSeconds = 0;
  auto* inspect = app.add_subcommand(
      "inspect", "Show the server's connections, peers, objects and per-method statistics");
  inspect->add_option("--watch", watchSeconds, "Show them again every N seconds until interrupted")
      ->check(CLI::Range(1u, 86400u));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? kOk : kUsage;
  }

  try {
    if (setCommand->parsed()) {
      set.kind = asInt ? ValueKind::Int : asBool ? ValueKind::Bool : ValueKind::Text;
      if (set.secret && set.kind != ValueKind::Text) {
        throw Failure{kUsage, "--secret writes text; it cannot be combined with --int or --bool"};
      }
      if (asInt) {
        IntegerArgument(set.value);
      } else if (asBool) {
        set.value = BooleanArgument(set.value);
      }
    }
    if (watch->parsed() || (inspect->parsed() && watchSeconds > 0)) {
      // Blocked before the runtime starts its threads, so that they inherit the mask and the
      // watch alone takes the signals.
      sigset_t stopSignals;
      sigemptyset(&stopSignals);
      sigaddset(&stopSignals, SIGINT);
      sigaddset(&stopSignals, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    }
    if (*valueOption) {
      mkattr.value = initial;
    }
    if (inspect->parsed()) {
      Inspect(output.json, watchSeconds);
      return kOk;
    }
    CaptureDiagnostics();
    Commands commands(output);
    if (tree->parsed()) {
      commands.tree(path);
    } else if (get->parsed()) {
      commands.get(path, id, raw);
    } else if (setCommand->parsed()) {
      commands.set(set);
    } else if (mkresCommand->parsed()) {
      commands.makeResource(mkres);
    } else if (rmres->parsed()) {
      commands.removeResource(path);
    } else if (mkattrCommand->parsed()) {
      commands.makeAttribute(mkattr);
    } else if (rmattr->parsed()) {
      commands.removeAttribute(path, id);
    } else if (watch->parsed()) {
      commands.watch(path);
    }
    CheckConnection();
  } catch (const Failure& failure) {
    std::cerr << "karvictl: " << failure.message << std::endl;
    return failure.code;
  }
  return kOk;
}
