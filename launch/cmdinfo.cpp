/*
 * Packs what a launched test needs to know into one encoded string and unpacks it again. CmdInfo
 * becomes a list of key and value pairs, which is then encoded as text; reading gives back that
 * plain list and not a CmdInfo, so readers depend on the key names written here. The last two
 * functions derive single values: a run time limit in seconds and the directory part of a path.
 */
#include "launch/cmdinfo.hpp"

#include "common/settings.hpp"
#include "common/state.hpp"
#include "common/time_text.hpp"
#include "common/utils.hpp"

namespace launch {

namespace {

zv::Value entry(const char* key, zv::Value value) {
  return zv::Value::list({zv::Value::symbol(key), std::move(value)});
}

// A missing value is written as false, so its key is still present and differs from an empty text.
template <class T>
zv::Value or_false(const std::optional<T>& v) {
  return v ? zv::Value(*v) : zv::Value(false);
}

}  // namespace

zv::Value CmdInfo::to_value() const {
  zv::ValueList items;
  for (const auto& [var, val] : itemdat) items.push_back(zv::Value::list({var, val}));
  zv::ValueList overrides;
  // Overrides are resolved at this moment, so the encoded text carries finished values; one that
  // resolves to nothing becomes false.
  for (const auto& [name, val] : env_ovrd)
    overrides.push_back(zv::Value::list({name, or_false(val.resolve())}));
  return zv::Value::list({
      entry("testpath", testpath),
      entry("transport", transport),
      entry("toppath", toppath),
      entry("work-area", or_false(work_area)),
      entry("test-name", test_name),
      entry("runscript", or_false(runscript)),
      entry("run-id", run_id),
      entry("test-id", test_id),
      entry("itemdat", zv::Value::list(std::move(items))),
      entry("zelvar", zelvar),
      entry("ezsteps", ezsteps),
      entry("target", target),
      entry("runtlim", or_false(runtlim)),
      entry("env-ovrd", zv::Value::list(std::move(overrides))),
      entry("set-vars", or_false(set_vars)),
      entry("runname", runname),
      entry("zv-bindir-path", or_false(zv_bindir_path)),
  });
}

std::string encode_cmdinfo(const CmdInfo& info) {
  return common::make_encoded_string(info.to_value());
}

// A given text wins over ZV_CMDINFO, even an empty one; with neither the result is the empty list.
zv::Value get_cmdinfo_assoc_list(const std::optional<std::string>& encoded_cmd) {
  std::optional<std::string> text = encoded_cmd ? encoded_cmd : common::getenv("ZV_CMDINFO");
  if (!text) return zv::Value::nil();
  return common::read_encoded_string(*text);
}

// The test's own setting hides the area's completely: if it cannot be understood there is no
// limit, and the area's is not tried.
std::optional<std::int64_t> cmdinfo_runtlim(const configf::ConfigTable* testconf,
                                            const configf::ConfigTable* areaconf,
                                            const std::string& test_file,
                                            const std::string& area_file) {
  const char* section = "requirements";
  // Moves together with section, so a warning names the place the value came from.
  const std::string* file = &test_file;
  auto lim = configf::lookup(testconf, section, "runtimelim");
  if (!lim) {
    section = "setup";
    file = &area_file;
    lim = configf::lookup(areaconf, section, "runtimelim");
  }
  if (!lim) return std::nullopt;
  const common::Duration d = common::read_duration(*lim);
  if (d.ignored == 0 && d.understood > 0) return d.seconds;
  if (d.understood == 0) {
    configf::warn_not_understood(*file, section, "runtimelim", *lim, "no limit");
    return std::nullopt;
  }
  // Partly understood text still sets a limit: with 3600 seconds understood and a rest ignored,
  // 3600 is returned and named in the warning.
  configf::warn_not_understood(*file, section, "runtimelim", *lim,
                               std::to_string(d.seconds) + " seconds");
  return d.seconds;
}

std::optional<std::string> cmdinfo_bindir(const std::string& zelvar) {
  auto slash = zelvar.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // "/opt/bin/z" gives "/opt/bin". For "/z" the part before the slash is empty, so the root is
  // given explicitly.
  return slash == 0 ? std::string("/") : zelvar.substr(0, slash);
}

}  // namespace launch
