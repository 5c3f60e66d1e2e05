/*
 * Turns the command line into a parsed_options: the settings read, a request for help or the
 * version, or a usage error. parse_options runs getopt_long and hands each option code to
 * read_option, which passes its value to a parser. The parsers report by string, where empty means
 * success and other text is the message to show. Model settings gather in a model_options, while a
 * --compare list waits in late_options until the loop ends, because settings given after it count
 * too. Checks on combinations come last, since they need the finished options. getopt's globals
 * optarg, optind and optopt carry state between these steps, so parsing is not reentrant.
 */
#include "cli/options.h"

#include <algorithm>
#include <string>

#include "cli/size_option.h"

namespace {

// Codes for the options that only this table defines, counting up from first_own_option. They
// share one number space with the codes behind shared_option, and read_option tells options apart
// by code alone, so no two may be equal.
enum : int {
  opt_recount = first_own_option,
  opt_explain,
  opt_stats,
  opt_json,
  opt_compare,
  opt_no_picture,
  opt_map,
  opt_html,
  opt_html_steps,
  opt_svg,
  opt_system,
};

// In this order in the messages that list the options a prefix matches.
const option long_options[] = {
    shared_option(opt_heap_limit),
    {"recount", no_argument, nullptr, opt_recount},
    shared_option(opt_policy),
    {"explain", no_argument, nullptr, opt_explain},
    {"stats", no_argument, nullptr, opt_stats},
    {"json", no_argument, nullptr, opt_json},
    {"compare", optional_argument, nullptr, opt_compare},
    {"no-picture", no_argument, nullptr, opt_no_picture},
    {"map", no_argument, nullptr, opt_map},
    shared_option(opt_replay),
    shared_option(opt_script),
    {"html", required_argument, nullptr, opt_html},
    {"html-steps", required_argument, nullptr, opt_html_steps},
    {"svg", required_argument, nullptr, opt_svg},
    shared_option(opt_merge),
    shared_option(opt_align),
    shared_option(opt_mmap_threshold),
    shared_option(opt_resize),
    shared_option(opt_model),
    shared_option(opt_order),
    shared_option(opt_coalesce),
    {"system", no_argument, nullptr, opt_system},
    shared_option(opt_help),
    shared_option(opt_version),
    {nullptr, 0, nullptr, 0},
};

// Gives null for 0 as long as no option has that code, because the loop stops at the nameless last
// entry before comparing its val. refused_option relies on this to tell an unknown long name from
// a known option.
const option* option_with_value(int value) {
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (o->val == value) return o;
  }
  return nullptr;
}

// The message for a long option getopt_long refused without naming an
// option: either no option starts with its name, or more than one does.
std::string unknown_long_option(std::string_view arg) {
  // Drops the leading "--". substr throws on an argument shorter than two characters, so this may
  // only be called for a long option.
  const std::string_view text = arg.substr(2);
  // Only the name is matched, without a value: "--s=1" gives "s", which begins stats, svg and
  // system among others. With no '=' find returns npos and substr keeps the whole text.
  const std::string_view name = text.substr(0, text.find('='));
  std::string possibilities;
  int matches = 0;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (std::string_view(o->name).starts_with(name)) {
      possibilities += " '--" + std::string(o->name) + "'";
      ++matches;
    }
  }
  // A prefix that fits exactly one option does not arrive here, as getopt_long accepts it as an
  // abbreviation. What is left is no match or several.
  if (matches > 1) {
    return "option '" + std::string(arg) + "' is ambiguous; possibilities:" + possibilities;
  }
  return "unrecognized option '" + std::string(arg) + "'";
}

// The message for an argument getopt_long refused, in its own words.
std::string refused_option(char** argv) {
  // optopt says what went wrong: the code of a known option whose argument was missing or
  // unwanted, 0 for a long name that was not resolved, or the character of a short option. The
  // table is searched first, so an option code equal to a character would turn the message for
  // that short option into one about a long option.
  if (const option* o = option_with_value(optopt)) {
    const std::string name = std::string("--") + o->name;
    // has_arg alone settles which message fits: an option that requires an argument can only be
    // refused for lacking one, and one that takes none only for being given one.
    return o->has_arg == required_argument ? "option '" + name + "' requires an argument"
                                           : "option '" + name + "' doesn't allow an argument";
  }
  // getopt_long has already stepped optind past the argument it refused, hence the one before it.
  if (optopt == 0) return unknown_long_option(argv[optind - 1]);
  // The short option string passed to getopt_long is empty, so each "-x" ends here.
  return "invalid option -- '" + std::string(1, static_cast<char>(optopt)) + "'";
}

// The options without a value: each sets one setting.
struct flag_option {
  int code;
  // A pointer to member lets one loop in read_option set whichever field the table row names.
  bool options::*setting;
  // Needed because not every flag switches something on: --no-picture stores false in picture.
  bool value;
};
// A flag is handled wholly by its row here. A code with neither a row nor a case in read_option's
// switch would reach the default there and be reported as refused.
constexpr flag_option flag_options[] = {
    {opt_recount, &options::recount, true},     {opt_explain, &options::explain, true},
    {opt_stats, &options::stats, true},         {opt_json, &options::json, true},
    {opt_no_picture, &options::picture, false}, {opt_map, &options::map, true},
    {opt_replay, &options::replay, true},       {opt_script, &options::script_forced, true},
    {opt_system, &options::system, true},
};

// FIRST-LAST, two step numbers from 1 with FIRST at most LAST.
std::string parse_html_steps(std::string_view value,
                             std::optional<std::pair<std::uint64_t, std::uint64_t>>& steps) {
  // Nineteen nines are just under 10^19, while 2^64 is about 1.8 * 10^19, so n needs no overflow
  // test in the loop. Leading zeros count towards the 19. Signs and spaces are refused like any
  // other character that is not a digit.
  const auto number = [](std::string_view digits, std::uint64_t& n) {
    if (digits.empty() || digits.size() > 19) return false;  // 19 digits cannot wrap
    n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  // The first dash splits the value: "3-7" gives 3 and 7, while "3-7-9" leaves "7-9" as the second
  // number, which fails on its dash. "-5" and "5-" fail on the empty half.
  const std::size_t dash = value.find('-');
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // The test for a missing dash has to come first: npos + 1 wraps to 0, so a plain "7" would
  // otherwise be read as 7 twice and pass as the range 7-7. "4-4" is accepted, "0-3" and "5-2" are
  // not.
  if (dash == std::string_view::npos || !number(value.substr(0, dash), first) ||
      !number(value.substr(dash + 1), last) || first == 0 || last < first) {
    return "invalid steps '" + std::string(value) +
           "' for --html-steps (expected FIRST-LAST, step numbers from 1, FIRST at most LAST)";
  }
  // Reached only when both numbers hold, so a refused value leaves `steps` as it was.
  steps.emplace(first, last);
  return {};
}

// What the command line gives that is read once every option is: the list
// of --compare and the model settings it is read over.
struct late_options {
  // Kept apart from the text because "--compare=" does give a list, an empty one, which must be
  // reported rather than taken as a plain --compare.
  bool has_list = false;  // the last --compare had a list
  std::string compare_list;
  // The settings as code and text, in command-line order and only those that read without error.
  // parse_configuration reads them again into a fresh model for each configuration.
  given_settings settings;
};

// Reads option `c` (not --help or --version) into `o`, or the model's into
// `model` and `late`: the usage error, or "" when it reads.
std::string read_option(int c, char** argv, options& o, model_options& model, late_options& late) {
  // Flags are settled first and take no part in the switch. Repeating one just stores the same
  // value again.
  for (const flag_option& f : flag_options) {
    if (f.code != c) continue;
    o.*f.setting = f.value;
    return {};
  }
  switch (c) {
    case opt_heap_limit: {
      // Read into a local so that o.heap_limit is assigned only when the value is good.
      std::size_t limit = 0;
      std::string e = parse_heap_limit(optarg, limit);
      if (e.empty()) o.heap_limit = limit;
      return e;
    }
    case opt_policy:
      return parse_policy(optarg, o.policy);
    case opt_compare:
      o.compare = true;
      // A later --compare replaces an earlier one's list.
      late.has_list = optarg != nullptr;
      // The argument is optional, so getopt_long sets optarg only for the attached form
      // "--compare=LIST"; in "--compare F,B" the list would be an operand. The test also keeps a
      // null pointer away from the string. The text is stored unread because later options can
      // still change the settings it is combined with.
      late.compare_list = late.has_list ? optarg : "";
      return {};
    case opt_merge:
    case opt_align:
    case opt_mmap_threshold:
    case opt_resize:
    case opt_model:
    case opt_order:
    case opt_coalesce: {
      // `model` gets the setting for a single run, `late` the same text for the configurations of
      // --compare. Recording only after a successful read means a second --model, which read
      // refuses, never enters the list.
      std::string e = model.read(c, optarg);
      if (e.empty()) late.settings.emplace_back(c, optarg);
      return e;
    }
    case opt_html:
    case opt_svg:
      // Both options require an argument, so optarg is not null here, but "--html=" still delivers
      // an empty one.
      if (*optarg == '\0') {
        return std::string("option '--") + (c == opt_html ? "html" : "svg") + "' needs a file name";
      }
      (c == opt_html ? o.html : o.svg) = optarg;
      return {};
    case opt_html_steps:
      return parse_html_steps(optarg, o.html_steps);
    default:
      // getopt_long returns '?' for whatever it refuses, which matches no case above.
      return refused_option(argv);
  }
}

// The usage error of options that cannot be given together, or "".
std::string conflicting_options(const options& o) {
  // Policy 0 stands for no --policy in all of these checks. The first conflict found is the one
  // reported, so the order of the checks decides which message a command line with several
  // conflicts gets.
  if (o.compare && o.policy != 0) {
    return "--compare runs every policy; it cannot be given with --policy";
  }
  if (o.compare && o.explain) {
    return "--explain follows one run; it cannot be given with --compare";
  }
  if (o.script_forced && o.replay) {
    return "--script reads the input as a script; it cannot be given with --replay";
  }
  if (o.recount && o.replay) {
    return "--recount counts a script's passes; a trace has none, so it cannot be "
           "given with --replay";
  }
  if (o.map && (o.json || o.compare)) {
    // When both are given, the message names --json.
    return "--map draws one run's heap as text; it cannot be given with " +
           std::string(o.json ? "--json" : "--compare");
  }
  if (o.svg && o.compare) return "--svg draws one run; with --compare, --html shows the three";
  if (o.html && o.svg && *o.html == *o.svg) return "--html and --svg cannot write the same file";
  // Looks at the finished model, so parse_options must store it before calling this. Only the
  // policy from --policy is covered; parse_configuration makes the same check for each entry of a
  // --compare list.
  if (o.policy == 'N' && o.model.order != list_order::address) {
    return std::string(
               "next fit searches the free list in address order; it cannot be given "
               "with --order=") +
           list_order_name(o.model.order);
  }
  if (o.html_steps && !o.html) return "--html-steps chooses the steps of a page: it needs --html";
  // --replay is not in this list because the check above has already refused it together with
  // --recount.
  if (o.recount &&
      (o.policy != 0 || o.explain || o.stats || o.json || o.compare || o.map || o.html || o.svg)) {
    return "--recount prints the script only; it takes no view and no --policy";
  }
  // Both are required, so either one missing is enough for the error.
  if (o.system && !(o.replay && o.compare)) {
    return "--system replays a trace through the C library's allocator beside the three "
           "policies: it needs --replay and --compare";
  }
  if (o.replay && o.policy == 0 && !o.compare) {
    return "a trace has no placement letter: --replay needs --policy or --compare";
  }
  return {};
}

// Starts from a fresh result, so the options read before the error are dropped and only the
// message is passed on.
parsed_options usage_error(std::string message) {
  parsed_options result;
  result.action = option_action::usage_error;
  result.error = std::move(message);
  return result;
}

}  // namespace

// Matches whole values and is case-sensitive: "F" and "first" pass, "f" and "First" do not. Both
// spellings store the same capital letter, which the rest of the code compares against. `letter`
// keeps its value on an error.
std::string parse_policy(std::string_view value, char& letter) {
  if (value == "F" || value == "first") {
    letter = 'F';
  } else if (value == "B" || value == "best") {
    letter = 'B';
  } else if (value == "W" || value == "worst") {
    letter = 'W';
  } else if (value == "N" || value == "next") {
    letter = 'N';
  } else {
    return "invalid policy '" + std::string(value) +
           "' (expected F, B, W, N, first, best, worst or next)";
  }
  return {};
}

// Adds no range check to what parse_size accepts, unlike parse_mmap_threshold, which also refuses
// 0. `limit` is written only on success.
std::string parse_heap_limit(std::string_view value, std::size_t& limit) {
  const auto size = parse_size(value);
  if (!size) return "invalid heap limit '" + std::string(value) + "'";
  limit = *size;
  return {};
}

// Like the other rule parsers below, it writes its result only for a word it knows.
// model_options::read depends on this: a refused value must not disturb the setting held so far.
std::string parse_merge_rule(std::string_view value, merge_rule& rule) {
  if (value == "recorded") {
    rule = merge_rule::recorded;
  } else if (value == "whole") {
    rule = merge_rule::whole;
  } else {
    return "invalid merge rule '" + std::string(value) + "' (expected recorded or whole)";
  }
  return {};
}

std::string parse_alignment(std::string_view value, std::size_t& align) {
  std::size_t n = 0;
  // Four characters are enough for 4096 and keep n at 9999 or less, so it cannot overflow. "0016"
  // reads as 16, but "00016" is too long.
  bool digits = !value.empty() && value.size() <= 4;
  for (const char c : value) {
    if (c < '0' || c > '9') digits = false;
    if (digits) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  // A power of two has a single bit set, which n & (n - 1) clears: 16 & 15 is 0, while 24 & 23 is
  // 16 and is refused. Zero would pass that test too, so it is excluded by itself.
  if (!digits || n == 0 || n > largest_align || (n & (n - 1)) != 0) {
    return "invalid alignment '" + std::string(value) + "' (expected a power of two from 1 to " +
           std::to_string(largest_align) + ": 1, 2, 4, ... 4096)";
  }
  align = n;
  return {};
}

std::string parse_mmap_threshold(std::string_view value, std::uint64_t& threshold) {
  const auto size = parse_size_64(value);
  // The empty result has to be tested before *size is read.
  if (!size || *size == 0) {
    return "invalid mapping threshold '" + std::string(value) +
           "' (expected a size of at least 1 byte, such as 131072 or 128K)";
  }
  threshold = *size;
  return {};
}

std::string parse_resize_rule(std::string_view value, resize_rule& rule) {
  if (value == "move") {
    rule = resize_rule::move;
  } else if (value == "in-place") {
    rule = resize_rule::in_place;
  } else {
    return "invalid resize rule '" + std::string(value) + "' (expected move or in-place)";
  }
  return {};
}

// An order other than address also rules out next fit. That is checked where policy and model are
// both known, not here.
std::string parse_list_order(std::string_view value, list_order& order) {
  if (value == "address") {
    order = list_order::address;
  } else if (value == "lifo") {
    order = list_order::lifo;
  } else if (value == "fifo") {
    order = list_order::fifo;
  } else if (value == "size") {
    order = list_order::size;
  } else {
    return "invalid order '" + std::string(value) + "' (expected address, lifo, fifo or size)";
  }
  return {};
}

std::string parse_coalesce_rule(std::string_view value, coalesce_rule& rule) {
  if (value == "immediate") {
    rule = coalesce_rule::immediate;
  } else if (value == "deferred") {
    rule = coalesce_rule::deferred;
  } else if (value == "never") {
    rule = coalesce_rule::never;
  } else {
    return "invalid coalescing rule '" + std::string(value) +
           "' (expected immediate, deferred or never)";
  }
  return {};
}

namespace {

// A marker as much as a message: is_setting recognises an unknown code by this exact text, so no
// parser called from model_options::read may return the same words.
constexpr std::string_view not_a_setting = "not a model setting";

// Always returns at least one part, even for empty text, which is why parse_configuration can use
// parts[0] unchecked. Empty parts are kept: "F,,B" gives three and "F," gives two. The parts are
// views into `text`, so its characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "A, B or C".
std::string word_list(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t k = 0; k < words.size(); ++k) {
    // The last word gets " or ", the ones between get a comma: F, B, W becomes "F, B or W". The
    // first word has nothing before it, so a single word stands alone.
    if (k > 0) text += k + 1 == words.size() ? " or " : ", ";
    text += words[k];
  }
  return text;
}

// The policy letters parse_policy takes, as one letter each.
std::string policy_letters() {
  std::vector<std::string> letters;
  // Asks parse_policy about each capital letter instead of keeping a second list, so the message
  // follows what the parser accepts. The result is alphabetical: "B, F, N or W".
  for (char c = 'A'; c <= 'Z'; ++c) {
    char letter = 0;
    if (parse_policy(std::string_view(&c, 1), letter).empty() && letter == c) {
      letters.emplace_back(1, c);
    }
  }
  return word_list(letters);
}

// The long options whose values are model settings, in the order of the
// options.
std::vector<const option*> setting_options() {
  std::vector<const option*> found;
  // Iterates by reference because the addresses are kept: they must point into shared_options, not
  // at a loop copy. --model passes is_setting like the single settings do, so a configuration can
  // name a model too.
  for (const option& o : shared_options) {
    if (o.has_arg == required_argument && model_options::is_setting(o.val)) found.push_back(&o);
  }
  return found;
}

std::string setting_names() {
  std::vector<std::string> names;
  for (const option* o : setting_options()) names.emplace_back(o->name);
  return word_list(names);
}

// Wants the full name; the abbreviations getopt_long allows on the command line do not work inside
// a configuration. 0 means no such setting, so no setting may have that code.
int setting_code(std::string_view name) {
  for (const option* o : setting_options()) {
    if (name == o->name) return o->val;
  }
  return 0;
}

}  // namespace

std::string parse_configuration(std::string_view entry, const given_settings& outside,
                                std::string_view option, compared_config& config) {
  const std::string where = "configuration '" + std::string(entry) + "' of " + std::string(option);
  const std::vector<std::string_view> parts = split(entry, ':');
  // The length test is needed because parse_policy also takes words: "first" is valid for --policy
  // but not at the head of a configuration. config.policy is written here, so a later error leaves
  // `config` partly filled.
  if (parts[0].size() != 1 || !parse_policy(parts[0], config.policy).empty()) {
    return "invalid policy '" + std::string(parts[0]) + "' in " + where + " (expected " +
           policy_letters() + ")";
  }
  given_settings own;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    // Splits at the first '=': "align=16" becomes the name align and the value 16. Without one the
    // code is 0 and the part is refused, as for an unknown name.
    const std::size_t equals = parts[k].find('=');
    const int code =
        equals == std::string_view::npos ? 0 : setting_code(parts[k].substr(0, equals));
    if (code == 0) {
      return "invalid setting '" + std::string(parts[k]) + "' in " + where +
             " (expected NAME=VALUE, NAME one of " + setting_names() + ")";
    }
    const auto same = [&](const auto& s) { return s.first == code; };
    // Stricter than the command line, where a repeated setting such as --align simply takes the
    // last value.
    if (std::any_of(own.begin(), own.end(), same)) {
      return "setting '" + std::string(parts[k].substr(0, equals)) + "' given twice in " + where +
             " (each setting may be given once in a configuration)";
    }
    own.emplace_back(code, std::string(parts[k].substr(equals + 1)));
  }
  // The settings as one command line would give them: the outside ones its
  // own do not replace, then its own, less `left_out` (an index into own).
  const auto read_settings = [&](std::size_t left_out, model_options& model) -> std::string {
    // An outside setting the entry overrides is skipped rather than overwritten, because read
    // refuses a second model: with --model=libc outside, "F:model=libc" would otherwise fail. The
    // setting at `left_out` does not count as an override, so the outside value comes back in its
    // place.
    for (const auto& [code, value] : outside) {
      bool replaced = false;
      for (std::size_t k = 0; k < own.size(); ++k)
        replaced |= k != left_out && own[k].first == code;
      if (replaced) continue;
      if (std::string e = model.read(code, value); !e.empty()) return e;
    }
    for (std::size_t k = 0; k < own.size(); ++k) {
      if (k == left_out) continue;
      if (std::string e = model.read(own[k].first, own[k].second); !e.empty()) return e;
    }
    return {};
  };
  model_options model;
  // own.size() is no valid index, so nothing is left out and this is the full model.
  if (std::string e = read_settings(own.size(), model); !e.empty()) return where + ": " + e;
  config.model = model.model();
  // Tests the combined model, so --order=lifo beside --compare=N,F is refused, while
  // N:order=address overrides the outside order and passes.
  if (config.policy == 'N' && config.model.order != list_order::address) {
    return where + ": next fit searches the free list in address order; it cannot be given " +
           "with order=" + list_order_name(config.model.order);
  }
  // The label: the letter, and in the order given each own setting
  // (own[k], written parts[k + 1]) without which the model would differ.
  config.label = std::string(1, config.policy);
  // Builds the model again without each own setting in turn. With --align=16 outside, "F:align=16"
  // changes nothing and is labelled "F", while "F:align=32" keeps its setting. A setting whose
  // removal makes the rest fail to read stays in the label as well.
  for (std::size_t k = 0; k < own.size(); ++k) {
    model_options without;
    if (read_settings(k, without).empty() && without.model() == config.model) continue;
    config.label += ":" + std::string(parts[k + 1]);
  }
  return {};
}

std::string parse_configurations(std::string_view list, const given_settings& outside,
                                 std::vector<compared_config>& configs) {
  const std::vector<std::string_view> entries = split(list, ',');
  const std::string given = "--compare=" + std::string(list);
  // Runs before the count is checked, so "--compare=" is reported as an empty configuration and
  // not as one configuration too few.
  for (const std::string_view entry : entries) {
    if (entry.empty()) {
      return given + " has an empty configuration (each is a policy letter, " + policy_letters() +
             ", with any settings after it, such as B:merge=whole)";
    }
  }
  if (entries.size() < fewest_compared || entries.size() > most_compared) {
    return given + " gives " + std::to_string(entries.size()) + " configuration" +
           (entries.size() == 1 ? "" : "s") + "; it takes " + std::to_string(fewest_compared) +
           " to " + std::to_string(most_compared) +
           ", separated by commas (such as --compare=F,B:merge=whole)";
  }
  // Cleared only once the shape of the list is accepted. If an entry then fails, the ones before
  // it remain in `configs`, so the result counts only when the returned string is empty.
  configs.clear();
  for (const std::string_view entry : entries) {
    compared_config config;
    if (std::string e = parse_configuration(entry, outside, "--compare", config); !e.empty()) {
      return e;
    }
    configs.push_back(std::move(config));
  }
  return {};
}

// Probes read with an empty value on a temporary object. A known code may well fail to parse it,
// but with some other message, so a new case in read is recognised here without a second list.
bool model_options::is_setting(int code) { return model_options().read(code, {}) != not_a_setting; }

// Stores a value in own_ and marks it in given_. A new setting needs a case here, a line in
// model() and a case in read_option, or it is read without taking effect.
std::string model_options::read(int code, std::string_view value) {
  std::string e;
  switch (code) {
    case opt_model:
      // Tested before the value, so a second --model is refused whatever it names.
      if (named_ != nullptr) {
        return "--model given twice (it names one model: libc; give a setting beside it to "
               "change one of its parts)";
      }
      if (value != "libc") return "invalid model '" + std::string(value) + "' (expected libc)";
      named_ = &libc_model;
      return {};
    case opt_merge:
      e = parse_merge_rule(value, own_.merge);
      break;
    case opt_align:
      e = parse_alignment(value, own_.align);
      break;
    case opt_resize:
      e = parse_resize_rule(value, own_.resize);
      break;
    case opt_mmap_threshold:
      e = parse_mmap_threshold(value, own_.mmap_threshold);
      break;
    case opt_order:
      e = parse_list_order(value, own_.order);
      break;
    case opt_coalesce:
      e = parse_coalesce_rule(value, own_.coalesce);
      break;
    default:
      return std::string(not_a_setting);
  }
  // Marked only after a good read, since model() lets each marked part override the named model.
  if (e.empty()) given_ |= part(code);
  return e;
}

// Combines the parts at the end, so the order of options does not matter: "--align=32
// --model=libc" and the reverse both give libc's model with alignment 32.
heap_model model_options::model() const {
  // With no named model own_ is complete as it stands, its unset parts still holding their initial
  // values.
  if (named_ == nullptr) return own_;
  heap_model m = *named_;
  // The mark is needed because own_.merge has a value even when none was given; copying it
  // regardless would wipe out the named model's choice.
  if ((given_ & part(opt_merge)) != 0) m.merge = own_.merge;
  if ((given_ & part(opt_align)) != 0) m.align = own_.align;
  if ((given_ & part(opt_resize)) != 0) m.resize = own_.resize;
  if ((given_ & part(opt_mmap_threshold)) != 0) m.mmap_threshold = own_.mmap_threshold;
  if ((given_ & part(opt_order)) != 0) m.order = own_.order;
  if ((given_ & part(opt_coalesce)) != 0) m.coalesce = own_.coalesce;
  return m;
}

parsed_options parse_options(int argc, char** argv) {
  parsed_options result;
  model_options model;
  late_options late;
  // Silences getopt's own messages on standard error; refused_option words them instead.
  opterr = 0;
  optind = 0;  // 0, not 1: GNU getopt then forgets a half-read argument too
  for (;;) {
    const int c = getopt_long(argc, argv, "", long_options, nullptr);
    if (c == -1) break;
    // Returns at once, so nothing after --help or --version is read or checked, whereas an error
    // before it has already ended the parse.
    if (c == opt_help || c == opt_version) {
      result.action = c == opt_help ? option_action::help : option_action::version;
      return result;
    }
    if (std::string e = read_option(c, argv, result.opts, model, late); !e.empty()) {
      return usage_error(e);
    }
  }
  // Has to wait for the end of the loop and come before conflicting_options, which looks at the
  // order in this model.
  result.opts.model = model.model();
  // Read only now so that in "--compare=F,B --align=16" the alignment applies to both entries.
  if (late.has_list) {
    if (std::string e = parse_configurations(late.compare_list, late.settings, result.opts.configs);
        !e.empty()) {
      return usage_error(e);
    }
  }
  // GNU getopt_long by default moves operands behind the options, so at the end of the loop optind
  // is the first operand even if options followed it. One operand is allowed; the error names the
  // second.
  if (optind < argc) result.opts.script = argv[optind];
  if (optind + 1 < argc)
    return usage_error("extra operand '" + std::string(argv[optind + 1]) + "'");
  if (std::string e = conflicting_options(result.opts); !e.empty()) return usage_error(e);
  return result;
}

// The view refers to a string literal and stays valid for the whole run. Accepted words, defaults
// and limits are repeated here by hand, so a change to a parser, to the --compare limits or to the
// libc model needs the same change in this text.
std::string_view usage_text() {
  return "Usage: heapfit [OPTION]... [SCRIPT]\n"
         "Run an allocator command script and print the heap report, one line per block.\n"
         "\n"
         "With no SCRIPT, or when SCRIPT is -, read standard input.\n"
         "\n"
         "      --heap-limit=SIZE  let the heap grow to at most SIZE bytes; a K, M or G\n"
         "                           suffix multiplies by 1024, 1024^2 or 1024^3\n"
         "                           (default: the machine's physical memory, or as\n"
         "                           much address space as the system grants)\n"
         "      --recount          print the script with its header's count set to the\n"
         "                           count that reads the whole script, and exit\n"
         "      --policy=POLICY    place by POLICY whatever the header's letter says:\n"
         "                           F or first, B or best, W or worst, N or next\n"
         "                           (next fit: first fit from where the last\n"
         "                           placement ended, around once)\n"
         "      --explain          before the report, tell each command's decisions,\n"
         "                           with a picture of the heap after each command\n"
         "      --no-picture       leave the pictures out of --explain\n"
         "      --map              after the report, draw the final heap in rows of\n"
         "                           characters: headers, bytes in use, free bytes\n"
         "                           (with --explain, also after each command)\n"
         "      --stats            after the report, print the run's metrics\n"
         "      --json             print one JSON document instead of the text: the\n"
         "                           report, the metrics and, with --explain, the steps\n"
         "      --compare          run the script under all three policies and show\n"
         "                           their metrics side by side (the letter is ignored)\n"
         "      --compare=CONFIG,...  the same for 2 to 6 configurations, each a policy\n"
         "                           letter with settings of its own, such as\n"
         "                           F,F:merge=whole,B:align=16:resize=in-place; the\n"
         "                           settings given beside it apply to every one\n"
         "      --replay           read SCRIPT as an allocation trace (a ID SIZE,\n"
         "                           r ID SIZE, f ID); needs --policy or --compare\n"
         "      --script           read SCRIPT as a script, even one whose start looks\n"
         "                           like an allocation trace\n"
         "      --merge=RULE       what a merged block records: recorded (default), only\n"
         "                           the payload sizes, or whole, all of its space\n"
         "      --align=N          round every request up to a multiple of N, a power\n"
         "                           of two from 1 (default) to 4096\n"
         "      --mmap-threshold=SIZE  serve each request of at least SIZE bytes (after\n"
         "                           --align) by a mapping of its own outside the heap,\n"
         "                           given back when it is released (default: none)\n"
         "      --resize=RULE      how a resize treats its block: move (default), only\n"
         "                           when it records too little, or in-place, shrink\n"
         "                           it or grow it where it stands when it can\n"
         "      --model=NAME       the model settings that resemble a real allocator:\n"
         "                           libc, the C library's here (--merge=whole\n"
         "                           --align=16 --resize=in-place\n"
         "                           --mmap-threshold=128K); a setting given beside\n"
         "                           it overrides that part\n"
         "      --order=ORDER      the free list's order, which first fit searches\n"
         "                           and best and worst fit break ties by: address\n"
         "                           (default), lifo (freed blocks to the front),\n"
         "                           fifo (to the back) or size (then address)\n"
         "      --coalesce=RULE    when free neighbours merge: immediate (default), as a\n"
         "                           block becomes free; deferred, all at once when a\n"
         "                           request finds no block that fits; or never\n"
         "      --system           with --replay --compare, also replay the trace through\n"
         "                           the C library's malloc, realloc and free\n"
         "      --html=FILE        also write FILE: a page to open in a browser that\n"
         "                           steps through the run (with --compare, the three)\n"
         "      --html-steps=FIRST-LAST  let the page hold only steps FIRST to LAST in\n"
         "                           full (their maps and stories), its charts and\n"
         "                           history still the whole run's: a smaller page\n"
         "      --svg=FILE         also write FILE: the final heap and its history as\n"
         "                           one SVG picture\n"
         "      --help             display this help and exit\n"
         "      --version          output version information and exit\n"
         "\n"
         "The script starts with a header line \"COUNT LETTER\": the number of passes of\n"
         "the command loop less one, and the placement policy (F first fit, B best fit,\n"
         "W worst fit). Then, one to a line:\n"
         "  s TEXT         store the rest of the line\n"
         "  r SIZE         reserve SIZE bytes\n"
         "  f INDEX SIZE   resize entry INDEX to hold SIZE bytes\n"
         "\n"
         "The report prints each block as \"FREE SIZE\", followed by the text of a block\n"
         "in use. Diagnostics go to standard error as \"heapfit: SCRIPT:LINE: message\".\n"
         "\n"
         "Exit status:\n"
         " 0  every command was carried out as written\n"
         " 1  a command was skipped or failed (the report is still printed)\n"
         " 2  the script could not be run (bad option, unreadable script, failed output)\n";
}
