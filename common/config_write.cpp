/*
 * Turns a ConfigTable into text on disk and back, in two forms. The list form goes through
 * config_to_alist and write_alist, and read_alist reverses it through alist_to_config.
 * write_config instead merges the table into an existing configuration file: it walks the old
 * lines, keeping, changing or dropping each, and then appends the variables that the walk did not
 * write. Both writers build the complete text in memory before write_whole replaces the file.
 */
#include "common/config_write.hpp"

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/config_lines.hpp"
#include "common/configf.hpp"
#include "common/debug.hpp"
#include "platform/regex.hpp"

namespace configf {

namespace {

// Resolving a deferred value runs its producer, so saving a table can execute commands.
zv::Value value_datum(const ConfigValue& v) {
  if (auto text = v.resolve()) return zv::Value(*text);
  return zv::Value(false);
}

ConfigValue config_value(const zv::Value& v) {
  if (v.is_false()) return ConfigValue();
  if (v.is_text()) return ConfigValue(v.as_text());
  // A hand-written file may hold numbers or symbols; keep their printed text.
  return ConfigValue(v.display());
}

void write_whole(const std::string& fname, const std::string& text) {
  std::ofstream out(fname, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + fname);
  // The system's own reason when the stream failed on it (a full disk).
  errno = 0;
  out << text;
  // Closing flushes the buffer, so the test below also sees errors that appear only then. EIO
  // stands in when the stream failed without setting errno.
  out.close();
  const int err = errno != 0 ? errno : EIO;
  if (!out) throw std::system_error(err, std::generic_category(), "cannot write " + fname);
}

std::string read_whole(const std::string& fname) {
  std::ifstream in(fname, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + fname);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + fname);
  return ss.str();
}

// The line a variable is written as: the key alone when it has no value.
std::string key_line(const std::string& key, const std::optional<std::string>& value) {
  return value ? key + " " + *value : key;
}

}  // namespace

zv::Value config_to_alist(const ConfigTable& cfgdat) {
  zv::ValueList sections;
  for (const auto& name : cfgdat.section_names()) {
    zv::ValueList element{zv::Value(name)};
    if (auto entries = cfgdat.section(name))
      for (const auto& [key, value] : *entries)
        element.push_back(zv::Value::list({zv::Value(key), value_datum(value)}));
    sections.push_back(zv::Value::list(std::move(element)));
  }
  return zv::Value::list(std::move(sections));
}

// Names may be texts or symbols. Because set_section is used, a repeated section takes the later
// entries but keeps its first position.
std::shared_ptr<ConfigTable> alist_to_config(const zv::Value& adat) {
  if (!adat.is_proper_list()) throw std::invalid_argument("configuration list expected");
  auto table = std::make_shared<ConfigTable>();
  for (const auto& element : adat.items()) {
    if (!element.is_proper_list() || element.items().empty() ||
        !(element[0].is_text() || element[0].is_symbol()))
      throw std::invalid_argument("bad section in configuration list: " + element.write());
    EntryList entries;
    for (std::size_t i = 1; i < element.size(); ++i) {
      const zv::Value& entry = element[i];
      if (!entry.is_proper_list() || entry.items().empty() ||
          !(entry[0].is_text() || entry[0].is_symbol()))
        throw std::invalid_argument("bad entry in configuration list: " + entry.write());
      // An entry holding just a key gets the false value; items after the second are ignored.
      entries.emplace_back(entry[0].as_string(),
                           entry.size() > 1 ? config_value(entry[1]) : ConfigValue());
    }
    table->set_section(element[0].as_string(), std::move(entries));
  }
  return table;
}

void write_alist(const ConfigTable& cdat, const std::string& fname) {
  // One section per line group, one entry per line.
  std::string out = "(";
  bool first = true;
  const zv::Value alist = config_to_alist(cdat);
  for (const auto& section : alist.items()) {
    if (!first) out += "\n ";
    first = false;
    out += "(" + section[0].write();
    // Each entry is written on its own line, indented by two blanks, so a section reads as ("s",
    // then ("k" "v") below it.
    for (std::size_t i = 1; i < section.size(); ++i) out += "\n  " + section[i].write();
    out += ")";
  }
  out += ")\n";
  write_whole(fname, out);
}

std::shared_ptr<ConfigTable> read_alist(const std::string& fname) {
  return alist_to_config(zv::read_value(read_whole(fname)));
}

void write_config(const ConfigTable& indat, const std::string& fname,
                  const std::vector<std::string>& require_sections) {
  using zv::regex::Pattern;
  static const Pattern comment = Pattern::get(comment_rx);
  static const Pattern blank = Pattern::get(blank_l_rx);
  static const Pattern header = Pattern::get(section_rx);
  static const Pattern key_val = Pattern::get(key_val_pr);

  std::vector<std::string> lines = file_to_list(fname);
  // Joined values have the same shape as those the reader stores, so the comparison with the table
  // below works on whole values.
  if (!lines.empty()) lines = compress_multi_lines(lines);

  // Lines above the first header belong where the reader puts them.
  std::string section = "default";
  std::map<std::string, std::set<std::string>> kept;  // variables the walk wrote, per section
  std::vector<std::string> out;
  for (std::size_t num = 0; num < lines.size(); ++num) {
    const std::string& line = lines[num];
    if (comment.matches(line) || blank.matches(line)) {
      out.push_back(line);
      continue;
    }
    if (auto m = header.match(line)) {
      section = m->str(1);
      out.push_back(line);
      continue;
    }
    // A joined value: the key and the start of the value on its first line.
    std::size_t nl = line.find('\n');
    std::string_view first(line.data(), nl == std::string::npos ? line.size() : nl);
    auto m = key_val.match(first);
    if (!m) {
      debug::print(0, "ERROR: Problem parsing line num ", num, " :\n   ", line);
      continue;
    }
    std::string key = m->str(1);
    std::optional<std::string> fileval = m->groups[3];
    // A key without a value but with continuation lines starts from "#f", just as the reader
    // builds it.
    if (nl != std::string::npos) fileval = fileval.value_or("#f") + line.substr(nl);
    std::optional<std::string> tableval = lookup(indat, section, key);
    // Both are empty when a bare key has no value in the table either, so that line stays
    // unchanged.
    if (tableval == fileval) {
      out.push_back(line);
    } else if (!tableval) {
      // The file has a value and the table has none, so the line goes. The key is not put in kept:
      // if the table still lists it, the second pass writes it bare at the end, and if not, it is
      // gone.
      continue;
    } else {
      out.push_back(key_line(key, tableval));
    }
    // Recorded per section, since the same key may occur in several; the second pass skips what is
    // listed here.
    kept[section].insert(key);
  }

  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  // seen keeps a section that is both required and in the table from being handled twice; its
  // first place wins.
  for (const auto& s : require_sections)
    if (seen.insert(s).second) order.push_back(s);
  for (const auto& s : indat.section_names())
    if (seen.insert(s).second) order.push_back(s);
  for (const auto& s : order) {
    bool headed = false;
    const std::set<std::string>& done = kept[s];
    std::unordered_set<std::string> added;
    for (const auto& var : section_vars(indat, s)) {
      // added guards against a key repeated within one section's list, which would otherwise be
      // written twice with the same value.
      if (done.count(var) || !added.insert(var).second) continue;
      // The header waits for the first missing variable, so a section with nothing to add gets
      // none. If the file has [s] with a and the table also holds b, a second [s] with b follows
      // at the end.
      if (!headed) out.push_back("[" + s + "]");
      headed = true;
      out.push_back(key_line(var, lookup(indat, s, var)));
    }
  }

  std::string text;
  // Line breaks inside a value become continuation lines again: "k a\nb" is written as "k a" and
  // then "b" behind nine blanks.
  for (const auto& l : expand_multi_lines(out)) text += l + "\n";
  write_whole(fname, text);
}

}  // namespace configf
