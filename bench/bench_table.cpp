// The tables of ./tmd bench, from the files of one run in a directory:
//   micro.json              Google Benchmark's JSON output (medians of
//                           repetitions); the ratios come from it
//   callgrind.first.out     callgrind profiles of one mode-1 round with 160
//   callgrind.steady.out    mapped points (first and later round), and
//   callgrind.steady.txt    callgrind_annotate --inclusive=yes of the later
//   callgrind.ratios.txt    callgrind_annotate --inclusive=yes of the calls
//                           the ratios compare, counted in instructions
//   rows-*.json             arrays of ready rows from other measurements
//                           ({section, figure, value, unit, and optionally
//                           target: {op: "<=" or ">=", bound}}), in
//                           file-name order: rows-1x-memory-*.json, and
//                           whatever else a run adds (an end-to-end
//                           section as rows-2x-*.json); the serial-line
//                           floor follows them
//                           A ratio row of the collector against its
//                           floor carries "at_floor": {"figure": one of
//                           kAtFloor's, "collector", "floor", "unit"}, and
//                           is shown again in the table of the floors.
//   table-*.json            tables of their own, each printed after the
//                           main one in file-name order under its title:
//                           {"title", "columns": [names], "rows": [[cells]]},
//                           a cell a string or a number (the end-to-end
//                           fault figures as table-30-faults.json)
//
// usage: tmd_bench_table DIR
#include <dirent.h>
#include <json/reader.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/micro_figures.h"
#include "modbus/rtu_line.h"

namespace {

struct Target {
  std::string op;  // "<=" or ">="
  double bound;
};

// A finished table line, all text. A dash in status marks a row that was not judged, and main's
// count of targets relies on that.
struct Row {
  std::string section;
  std::string figure;
  std::string value;
  std::string target;
  std::string status;
};

// The pattern must take exactly one double. Text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Three significant digits in the unit that keeps the number readable.
std::string duration(double ns) {
  // Fewer decimals as the number grows: 12345 ns is scaled to 12.345 and shown as 12.3 µs, 1234567
  // ns as 1.23 ms.
  const auto digits = [](double v) {
    return format(v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
  };
  if (ns < 1e3) return digits(ns) + " ns";
  if (ns < 1e6) return digits(ns / 1e3) + " µs";
  if (ns < 1e9) return digits(ns / 1e6) + " ms";
  return digits(ns / 1e9) + " s";
}

// Commas go in from the right, so an insertion never shifts the places still to come: 1234567
// becomes 1234,567 and then 1,234,567.
std::string grouped(long long count) {
  std::string digits = std::to_string(count);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// Whole numbers below 1e15 lose their decimals, so a bound of 1.5e6 reads 1500000. Others keep
// more decimals the smaller they are: 250.5 stays 250.5, 12.5 becomes 12.50 and 0.5 becomes
// 0.5000.
std::string number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) return format("%.0f", value);
  return format(std::fabs(value) >= 100 ? "%.1f" : std::fabs(value) >= 1 ? "%.2f" : "%.4f", value);
}

std::string target_text(const Target& target, const std::string& unit) {
  return target.op + " " + number(target.bound) + (unit.empty() ? "" : " " + unit);
}

// Meeting the bound exactly passes. Any op other than ">=" is judged as "<=", and a NaN value is a
// MISS either way, since both comparisons are false.
std::string status(const Target& target, double value) {
  const bool met = target.op == ">=" ? value >= target.bound : value <= target.bound;
  return met ? "pass" : "MISS";
}

// The status comes from value and not from the rounded text in shown, so a row can display its
// bound and still be a MISS: 1.00004 against <= 1 prints as 1.0000.
Row measured(const std::string& section, const std::string& figure, double value,
             const std::string& shown, const std::string& unit,
             const std::optional<Target>& target) {
  Row row{section, figure, shown, "—", "—"};
  if (target) {
    row.target = target_text(*target, unit);
    row.status = status(*target, value);
  }
  return row;
}

// A file that cannot be opened gives nullopt silently; one that does not parse also gets a message
// on stderr. The caller decides what that means: main stops for micro.json, while the row and
// table files are skipped.
std::optional<Json::Value> read_json(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  Json::Value value;
  Json::Reader reader;
  if (!reader.parse(file, value)) {
    std::cerr << "bench_table: " << path << ": " << reader.getFormattedErrorMessages();
    return std::nullopt;
  }
  return value;
}

// Medians (or the single run when there were no repetitions) of CPU time,
// in ns, and of the "ratio" counter, by benchmark name; failed benchmarks
// keep their message.
struct Micro {
  std::map<std::string, double> cpu_ns;
  std::map<std::string, double> ratios;
  std::map<std::string, std::string> errors;
  // Stays 1 when the document holds no median entries, so the section title then speaks of single
  // runs.
  int repetitions = 1;
  Json::Value context;

  static std::optional<double> find(const std::map<std::string, double>& figures,
                                    const std::string& name) {
    const auto found = figures.find(name);
    if (found == figures.end()) return std::nullopt;
    return found->second;
  }
  std::optional<double> operator[](const std::string& name) const { return find(cpu_ns, name); }
  std::optional<double> ratio(const std::string& name) const { return find(ratios, name); }
};

// Anything but us, ms and s, ns included, passes through unchanged.
double to_ns(double time, const std::string& unit) {
  if (unit == "us") return time * 1e3;
  if (unit == "ms") return time * 1e6;
  if (unit == "s") return time * 1e9;
  return time;
}

// Keyed by run_name, which Google Benchmark keeps free of the aggregate's suffix, so a benchmark's
// repetitions and its median land on the same key.
Micro read_micro(const Json::Value& document) {
  Micro micro;
  micro.context = document["context"];
  for (const auto& run : document["benchmarks"]) {
    const std::string name = run["run_name"].asString();
    // A failed run must not leave a time behind, so only its message is kept. If another run of
    // the same name succeeded, add_timings finds that time first and the message is not shown.
    if (run["error_occurred"].asBool()) {
      micro.errors[name] = run["error_message"].asString();
      continue;
    }
    const bool median =
        run["run_type"].asString() == "aggregate" && run["aggregate_name"].asString() == "median";
    // The first plain iteration fills the slot only while it is empty; a median overwrites
    // whatever is there. With repetitions the median therefore wins, and without them the single
    // run stands.
    const bool single = run["run_type"].asString() == "iteration" && !micro.cpu_ns.count(name);
    if (median || single) {
      micro.cpu_ns[name] = to_ns(run["cpu_time"].asDouble(), run["time_unit"].asString());
      if (run.isMember("ratio")) micro.ratios[name] = run["ratio"].asDouble();
    }
    if (median) micro.repetitions = std::max(micro.repetitions, run["repetitions"].asInt());
  }
  return micro;
}

// N is deduced from the array, so a figure added to the list gets its row without a change here.
// Each figure yields one row even without a time, which keeps a failed or skipped benchmark
// visible in the table.
template <std::size_t N>
void add_timings(std::vector<Row>& rows, const Micro& micro, const std::string& section,
                 const bench::micro::Figure (&figures)[N]) {
  for (const auto& f : figures) {
    if (const auto ns = micro[f.benchmark]) {
      rows.push_back({section, f.text, duration(*ns), "—", "—"});
    } else {
      const auto error = micro.errors.find(f.benchmark);
      rows.push_back({section, f.text,
                      error != micro.errors.end() ? "failed: " + error->second : "not run", "—",
                      "—"});
    }
  }
}

// percent is the listing's own text without its % sign; object is the file name of the binary,
// empty when the line names none.
struct Cost {
  long long ir;
  std::string percent;
  std::string function;
  std::string object;
};

std::string object_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The standard library's long spellings, as a reader knows them.
std::string abbreviated(std::string name) {
  // Order matters: the string, ostream and iterator spellings contain std::char_traits<char>, so
  // shortening that one first would keep the longer patterns from matching. Being static, the
  // expressions are compiled only once.
  static const std::pair<std::regex, const char*> kSpellings[] = {
      {std::regex(
           R"(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)"),
       "std::string"},
      {std::regex(R"(std::basic_ostream<char, std::char_traits<char> >)"), "std::ostream"},
      {std::regex(R"(std::ostreambuf_iterator<char, std::char_traits<char> >)"),
       "std::ostreambuf_iterator<char>"},
      {std::regex(R"(std::char_traits<char>)"), "traits"},
      {std::regex(R"(\[abi:cxx11\])"), ""},
  };
  for (const auto& [spelling, short_form] : kSpellings) {
    name = std::regex_replace(name, spelling, short_form);
  }
  constexpr std::size_t kWidth = 110;
  if (name.size() > kWidth) name = name.substr(0, kWidth) + "…";
  return name;
}

// Every line of a callgrind_annotate --inclusive=yes listing, in its order
// (by inclusive cost), each function once: code inlined from another file
// shows up as a further line of the same function.
std::vector<Cost> inclusive_costs(const std::string& path) {
  std::ifstream file(path);
  // The groups are count, percent, source file, function and an optional object in brackets. The
  // file part cannot contain a colon, so it ends at the first one and the function keeps its own:
  // "1,200 (60.00%) a.cpp:ns::f() [/opt/x.so]" yields ns::f() and /opt/x.so. Headings and other
  // lines fail the match and are passed over.
  static const std::regex line_form(
      R"(^\s*([\d,]+) \(\s*([\d.]+)%\)\s+(\S[^:]*):(.*?)(?: \[(.*)\])?$)");
  std::vector<Cost> costs;
  std::vector<std::string> seen;
  std::string line;
  while (std::getline(file, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_form)) continue;
    const std::string function = m[4];
    const std::string shown = function + (m[5].matched ? " (" + object_name(m[5]) + ")" : "");
    // The key includes the object, so functions of the same name in two binaries stay separate.
    // The first line seen is kept, which in this listing is the one with the highest cost.
    if (std::find(seen.begin(), seen.end(), shown) != seen.end()) continue;
    seen.push_back(shown);
    std::string digits = m[1];
    // std::stoll stops at the first comma, so "1,234" would be read as 1 without this.
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    costs.push_back(
        {std::stoll(digits), m[2], function, m[5].matched ? object_name(m[5]) : std::string()});
  }
  return costs;
}

// The name must match the listing's spelling exactly, and the object is ignored. Of several
// matches the first is returned, the costliest in a listing ordered by cost.
std::optional<long long> inclusive_cost(const std::vector<Cost>& costs,
                                        const std::string& function) {
  for (const auto& cost : costs) {
    if (cost.function == function) return cost.ir;
  }
  return std::nullopt;
}

// The functions below the measured call, the benchmark's harness and the
// process's entry left out.
std::vector<Cost> top_functions(const std::vector<Cost>& costs, std::size_t count) {
  std::vector<Cost> top;
  bool below_entry = false;
  for (const auto& cost : costs) {
    if (top.size() == count) break;
    // An inclusive cost covers all that a function calls, so the callers of bench_ir_round stand
    // above it in the listing and what it calls comes after. If its line is absent, nothing is
    // collected and the result is empty.
    if (cost.function == "bench_ir_round") {
      below_entry = true;
      continue;
    }
    const bool harness = cost.function.rfind("bench::", 0) == 0 || cost.function == "main" ||
                         cost.function == "(below main)";
    if (below_entry && !harness) top.push_back(cost);
  }
  return top;
}

// Either key is accepted and the last matching line wins. Only the first number after the key is
// read, so with several event types the total is that of the first. A missing file gives nullopt.
std::optional<long long> callgrind_total(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::optional<long long> total;
  while (std::getline(file, line)) {
    for (const char* key : {"summary: ", "totals: "}) {
      if (line.rfind(key, 0) == 0) total = std::stoll(line.substr(std::strlen(key)));
    }
  }
  return total;
}

// Each ratio exists twice: as time, from the benchmark's counter, and as instructions, from the
// profile. The entry's held field decides which of them is judged against the bound; the other is
// only shown beside it in parentheses.
void add_ratios(std::vector<Row>& rows, const Micro& micro, const std::string& dir) {
  const std::string section = "Ratios (same run, paired)";
  const auto costs = inclusive_costs(dir + "/callgrind.ratios.txt");
  for (const auto& r : bench::micro::kRatios) {
    const auto ratio = micro.ratio(r.figure.benchmark);
    // Without the time ratio the row is left unjudged even if instruction counts exist. It still
    // shows its bound, but its dash keeps it out of the count of targets.
    if (!ratio) {
      rows.push_back({section, r.figure.text, "not run", "<= " + number(r.bound), "—"});
      continue;
    }
    const auto ir_top = inclusive_cost(costs, r.ir_numerator);
    const auto ir_bottom = inclusive_cost(costs, r.ir_denominator);
    std::optional<double> instructions;
    // The division needs both functions in the listing and a denominator above zero; 1,050,000
    // over 1,000,000 instructions gives 1.0500.
    if (ir_top && ir_bottom && *ir_bottom > 0) {
      instructions = static_cast<double>(*ir_top) / *ir_bottom;
    }
    if (r.held == bench::micro::Held::kInstructions) {
      const std::string shown =
          (instructions ? format("instructions: %.4f", *instructions) : "instructions: not run") +
          format(" (time: %.4f)", *ratio);
      // Infinity stands in for missing instruction counts, so a ratio held on instructions becomes
      // a MISS against its finite bound instead of dropping out of the count.
      rows.push_back(measured(section, r.figure.text, instructions.value_or(INFINITY), shown, "",
                              Target{"<=", r.bound}));
      continue;
    }
    std::string shown = format("%.4f", *ratio);
    if (instructions) shown += format(" (instructions: %.4f)", *instructions);
    rows.push_back(measured(section, r.figure.text, *ratio, shown, "", Target{"<=", r.bound}));
  }
}

void add_instructions(std::vector<Row>& rows, const std::string& dir) {
  const std::string section = "Instructions (callgrind)";
  const struct {
    const char* file;
    const char* figure;
  } runs[] = {
      {"callgrind.first.out", "first mode-1 round, 160 mapped"},
      {"callgrind.steady.out", "later mode-1 round, 160 mapped"},
  };
  // Both totals get a row even when their profile is absent. The breakdown by function below comes
  // from the later round's listing alone and simply vanishes without it.
  for (const auto& run : runs) {
    const auto total = callgrind_total(dir + "/" + run.file);
    rows.push_back({section, run.figure, total ? grouped(*total) + " Ir" : "not run", "—", "—"});
  }
  for (const auto& cost : top_functions(inclusive_costs(dir + "/callgrind.steady.txt"), 12)) {
    rows.push_back({section, "  incl. " + abbreviated(cost.function) + " [" + cost.object + "]",
                    grouped(cost.ir) + " Ir (" + cost.percent + "%)", "—", "—"});
  }
}

void add_serial_line(std::vector<Row>& rows, const Micro& micro) {
  const std::string section = "Serial line";
  const auto cpu = micro[bench::micro::kRound160Mapped.benchmark];
  for (int baud : {9600, 19200, 115200}) {
    // Both the wire time and the CPU time are in nanoseconds, so their quotient needs no
    // conversion: 200 µs of CPU on a wire time of 400 ms is 0.050%.
    const double wire = tmd::rtu::round_ns(tmd::rtu::k8E1, baud, tmd::rtu::kPollRound, 0);
    const std::string figure =
        "wire-time floor of a round at " + std::to_string(baud) + " baud 8E1, no turnaround";
    std::string value = duration(wire);
    if (cpu) {
      value += "; driver CPU " + duration(*cpu) + " = " + format("%.3f", 100 * *cpu / wire) + "%";
    }
    rows.push_back({section, figure, value, "—", "—"});
  }
}

// The paths of the files `<prefix>*.json` in `dir`, in name order.
std::vector<std::string> json_files(const std::string& dir, const std::string& prefix) {
  const std::string suffix = ".json";
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      // The length must exceed prefix and suffix together, so a bare "rows-.json" is refused and
      // at least one character stands between them.
      if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(name);
      }
    }
    closedir(listing);
  }
  // readdir gives no useful order. The sort compares characters and not numbers, so rows-10 comes
  // before rows-2 and rows-13 before rows-1x; numbers in file names need equal width to sort by
  // value.
  std::sort(names.begin(), names.end());
  for (auto& name : names) name = dir + "/" + name;
  return names;
}

void add_row_files(std::vector<Row>& rows, const std::string& dir) {
  for (const auto& path : json_files(dir, "rows-")) {
    const auto document = read_json(path);
    if (!document) continue;
    // Each element has to be a JSON object. A missing text field reads as an empty string and a
    // missing value as 0, so an incomplete row is still printed.
    for (const auto& r : *document) {
      const double value = r["value"].asDouble();
      const std::string unit = r["unit"].asString();
      std::optional<Target> target;
      if (r.isMember("target"))
        target = Target{r["target"]["op"].asString(), r["target"]["bound"].asDouble()};
      // A ratio against its target shows the digits of the paired ratios.
      const std::string shown = unit.empty() && target
                                    ? format("%.4f", value)
                                    : number(value) + (unit.empty() ? "" : " " + unit);
      rows.push_back(
          measured(r["section"].asString(), r["figure"].asString(), value, shown, unit, target));
    }
  }
}

// A section's name is printed only when it differs from the row before. Rows of one section must
// therefore be added one after another, or the name appears again further down.
void print(const std::vector<Row>& rows) {
  std::cout << "| Section | Figure | Value | Target | Status |\n";
  std::cout << "|---|---|---|---|---|\n";
  std::string previous;
  for (const auto& row : rows) {
    const std::string section = row.section == previous ? "" : row.section;
    previous = row.section;
    std::cout << "| " << section << " | " << row.figure << " | " << row.value << " | " << row.target
              << " | " << row.status << " |\n";
  }
}

bool is_cell(const Json::Value& value) { return value.isString() || value.isNumeric(); }

// A table's form: a title, the columns' names and rows of as many cells,
// each a string or a number.
bool is_table(const Json::Value& table) {
  // The type check has to come first, because looking up a member by name in an array or a string
  // is an error in JsonCpp.
  if (!table.isObject() || !table["title"].isString()) return false;
  const Json::Value& columns = table["columns"];
  const Json::Value& rows = table["rows"];
  // An empty array satisfies this, so a table may have no rows. That is why the columns get a
  // separate check for being empty.
  const auto all = [](const Json::Value& list, auto holds) {
    return list.isArray() && std::all_of(list.begin(), list.end(), holds);
  };
  return !columns.empty() &&
         all(columns, [](const Json::Value& name) { return name.isString(); }) &&
         all(rows, [&](const Json::Value& row) {
           // Comparing the sizes first also turns away a row that is a plain string or number,
           // since its size is 0 and there is at least one column.
           return row.size() == columns.size() && all(row, is_cell);
         });
}

// Numbers as the other figures show them; a '|' escaped, so that it cannot
// end the cell.
std::string cell_text(const Json::Value& cell) {
  std::string text;
  for (const char c : cell.isNumeric() ? number(cell.asDouble()) : cell.asString()) {
    if (c == '|') text += '\\';
    text += c;
  }
  return text;
}

// Serves the header line as well as the data rows, so column names get the same escaping as cells.
void print_cells(const Json::Value& row) {
  std::cout << "|";
  for (const auto& cell : row) std::cout << " " << cell_text(cell) << " |";
  std::cout << "\n";
}

// The figures the collector is held to against a floor program run beside
// it, in the order the table shows them.
constexpr std::pair<const char*, const char*> kAtFloor[] = {
    {"history", "`tmd-collector history` to a file, rows/s"},
    {"board", "board (qemu-arm): instructions per device round, mode 2, history on"},
    {"cpu", "here: CPU per device round, mode 2, history on, events file, 50 ms"},
    {"lines", "10 lines x 10 units against 1 line, rounds per second"},
};

std::string floor_cell(const Json::Value& figure, const char* value) {
  const std::string unit = figure["unit"].asString();
  return number(figure[value].asDouble()) + (unit.empty() ? "" : " " + unit);
}

// The lines' benchmark marks no row: its ratio is the row over "the
// ceiling's", the collector's scaling and the ten bare loops' the rows
// named for them before it.
void mark_lines(const Json::Value& rows, std::map<std::string, Json::Value>& found) {
  const auto named = [](const Json::Value& r, const char* words) {
    return r["figure"].asString().find(words) != std::string::npos;
  };
  Json::Value collector, ceiling;
  for (const auto& r : rows) {
    if (named(r, "device rounds per second of polling (target")) collector = r;
    if (named(r, "the machine's ceiling")) ceiling = r;
    if (!named(r, "over the ceiling's") || collector.isNull() || ceiling.isNull()) continue;
    Json::Value marked = r;
    marked["at_floor"]["collector"] = collector["value"];
    marked["at_floor"]["floor"] = ceiling["value"];
    marked["at_floor"]["unit"] = "x";
    found["lines"] = marked;
  }
}

// The four figures with their floors, the ratio and its target; one a run
// did not measure is said so.
void print_floors(const std::string& dir) {
  std::map<std::string, Json::Value> found;
  for (const auto& path : json_files(dir, "rows-")) {
    const auto document = read_json(path);
    if (!document) continue;
    for (const auto& r : *document) {
      if (r.isMember("at_floor")) found[r["at_floor"]["figure"].asString()] = r;
    }
    if (found.count("lines") == 0) mark_lines(*document, found);
  }
  std::cout << "\nThe collector at its floors (each ratio of runs side by side or in turns)\n\n";
  std::cout << "| Figure | tmd-collector | Floor | Ratio | Target | Status |\n";
  std::cout << "|---|---|---|---|---|---|\n";
  for (const auto& [key, label] : kAtFloor) {
    const auto at = found.find(key);
    if (at == found.end()) {
      std::cout << "| " << label << " | not measured in this run | | | | |\n";
      continue;
    }
    const Json::Value& r = at->second;
    const Json::Value& figure = r["at_floor"];
    const double ratio = r["value"].asDouble();
    const Target target{r["target"]["op"].asString(), r["target"]["bound"].asDouble()};
    std::cout << "| " << label << " | " << floor_cell(figure, "collector") << " | "
              << floor_cell(figure, "floor") << " | " << format("%.4f", ratio) << " | "
              << target_text(target, "") << " | " << status(target, ratio) << " |\n";
  }
}

// Each table-*.json of the run (another measurement's own table, such as
// the end-to-end fault figures) under its title.
void print_table_files(const std::string& dir) {
  for (const auto& path : json_files(dir, "table-")) {
    const auto table = read_json(path);
    if (!table) continue;
    // A malformed table costs only itself: it is named on stderr and the loop goes on to the next
    // file.
    if (!is_table(*table)) {
      std::cerr << "bench_table: " << path
                << ": not {\"title\", \"columns\": [names], \"rows\": [[cells]]}\n";
      continue;
    }
    std::cout << "\n" << (*table)["title"].asString() << "\n\n";
    print_cells((*table)["columns"]);
    // Markdown needs this separator with one entry per column, or the lines are not taken as a
    // table.
    std::cout << "|";
    for (Json::ArrayIndex i = 0; i < (*table)["columns"].size(); ++i) std::cout << "---|";
    std::cout << "\n";
    for (const auto& row : (*table)["rows"]) print_cells(row);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const auto document = read_json(dir + "/micro.json");
  if (!document) {
    std::cerr << "bench_table: no readable " << dir << "/micro.json\n";
    return 1;
  }
  const Micro micro = read_micro(*document);
  const std::string timed =
      "Plug-in, median CPU time of " + std::to_string(micro.repetitions) + " runs";
  std::vector<Row> rows;
  add_timings(rows, micro, timed, bench::micro::kPluginFigures);
  add_timings(rows, micro, "Floors (same run)", bench::micro::kFloorFigures);
  add_ratios(rows, micro, dir);
  add_instructions(rows, dir);
  add_row_files(rows, dir);
  add_serial_line(rows, micro);

  const Json::Value& context = micro.context;
  std::cout << "Run " << context["date"].asString() << " on " << context["host_name"].asString()
            << ": " << context["num_cpus"].asInt() << " CPUs at " << context["mhz_per_cpu"].asInt()
            << " MHz, CPU scaling " << (context["cpu_scaling_enabled"].asBool() ? "on" : "off")
            << ".\n\n";
  print(rows);
  const long misses =
      std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.status == "MISS"; });
  const long targets =
      std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.status != "—"; });
  std::cout << "\n" << targets - misses << " of " << targets << " targets met.\n";
  print_floors(dir);
  print_table_files(dir);
  return 0;
}
