// The board's figures from the counts bench/board took: instructions of
// each of tmd_repeated_calls' scenarios on the armhf build (qemu-arm, one
// log line per executed instruction) beside the workstation's (callgrind),
// the write(2) calls of each (qemu-arm's system-call trace), and an
// estimate of the time each takes on the board under stated assumptions
// about its core.
//
// usage: tmd_board_figures COUNTS MHZ IPC WRITE_US OUT_DIR
//        tmd_board_figures collector COUNTS MODE_2 DEMO FLOOR
//   COUNTS    lines of "SCENARIO N ARMHF_N ARMHF_2N X86_N X86_2N WRITES_N
//             WRITES_2N", each count that of a whole run of N or 2N
//             repetitions
//   MHZ, IPC  the board's clock and instructions per cycle
//   WRITE_US  the kernel's time for one write(2) of a flushed line
// Writes OUT_DIR/rows-13-board.json (the targets) and
// OUT_DIR/table-13-board.json (every scenario). With `collector`, prints
// the rows of the whole collector's instructions per device round (MODE_2
// and DEMO, each counted in a run of its own) against the floor: FLOOR,
// the bare libmodbus loop with its durable commit, and the driver's own
// mode-2 round from COUNTS.
#include <json/value.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/micro_figures.h"
#include "modbus/rtu_line.h"

namespace {

namespace micro = bench::micro;

struct Board {
  double mhz;
  double ipc;
  double write_us;

  double micros(double instructions, double writes) const {
    return instructions / (mhz * ipc) + writes * write_us;
  }
  std::string text() const {
    std::ostringstream out;
    out << mhz << " MHz, " << ipc << " instructions a cycle, " << write_us << " µs a write(2)";
    return out.str();
  }
};

// One repetition's share of the difference between the runs of 2N and N.
struct Counts {
  std::string scenario;
  double armhf;
  double x86;
  double writes;
};

std::vector<Counts> read_counts(std::istream& in) {
  std::vector<Counts> all;
  std::string scenario;
  double n, armhf_n, armhf_2n, x86_n, x86_2n, writes_n, writes_2n;
  while (in >> scenario >> n >> armhf_n >> armhf_2n >> x86_n >> x86_2n >> writes_n >> writes_2n) {
    all.push_back(
        {scenario, (armhf_2n - armhf_n) / n, (x86_2n - x86_n) / n, (writes_2n - writes_n) / n});
  }
  return all;
}

std::string figure_text(const std::string& benchmark) {
  for (const auto& figure : micro::kPluginFigures) {
    if (benchmark == figure.benchmark) return figure.text;
  }
  return benchmark;
}

Json::Value table(const std::vector<Counts>& all, const Board& board) {
  Json::Value t;
  t["title"] =
      "The driver's instructions on the board's build (qemu-arm, 2N runs less N) and the "
      "workstation's (callgrind), per call; board time estimated at " +
      board.text();
  for (const char* column : {"call", "armhf instructions", "x86-64 instructions", "armhf / x86-64",
                             "write(2) calls", "board estimate (µs)"}) {
    t["columns"].append(column);
  }
  for (const auto& counts : all) {
    Json::Value cells(Json::arrayValue);
    cells.append(figure_text(counts.scenario));
    cells.append(std::round(counts.armhf));
    cells.append(std::round(counts.x86));
    cells.append(counts.x86 > 0 ? counts.armhf / counts.x86 : 0);
    cells.append(counts.writes);
    cells.append(board.micros(counts.armhf, counts.writes));
    t["rows"].append(cells);
  }
  return t;
}

Json::Value row(const std::string& figure, double value, const std::string& unit) {
  Json::Value r;
  r["section"] = "Board (armhf build)";
  r["figure"] = figure;
  r["value"] = value;
  r["unit"] = unit;
  return r;
}

Json::Value held(Json::Value r, double bound) {
  r["target"]["op"] = "<=";
  r["target"]["bound"] = bound;
  return r;
}

// The mode-1 round with 160 mapped points against its targets: its
// instructions, and its estimated time as a share of a 9600-baud round's
// wire time.
Json::Value rows(const Counts& round, const Board& board) {
  constexpr int kBaud = 9600;
  const double wire_us = tmd::rtu::round_ns(tmd::rtu::k8E1, kBaud, tmd::rtu::kPollRound, 0) / 1e3;
  const double board_us = board.micros(round.armhf, round.writes);
  Json::Value out(Json::arrayValue);
  out.append(held(
      row("mode-1 round, 160 points mapped: instructions (qemu-arm)", round.armhf, "instructions"),
      1.5e6));
  out.append(row("  its write(2) calls (flushed lines)", round.writes, ""));
  out.append(row("  board estimate at " + board.text(), board_us, "µs"));
  out.append(held(row("  share of a 9600-baud round's wire-time floor (" +
                          std::to_string(static_cast<int>(wire_us / 1e3)) + " ms)",
                      100 * board_us / wire_us, "%"),
                  0.5));
  return out;
}

constexpr const char* kCollectorSection =
    "Board (armhf build): the collector's instructions per device round (qemu-arm, 15 rounds "
    "less 5, over 10; history on, no table, no events file)";

Json::Value collector_rows(double driver_round, double mode_2, double demo, double floor) {
  const auto in_section = [](Json::Value r) {
    r["section"] = kCollectorSection;
    return r;
  };
  const double whole_floor = floor + driver_round;
  Json::Value out(Json::arrayValue);
  out.append(in_section(row("tmd-collector, mode 2", mode_2, "instructions")));
  out.append(
      in_section(row("  floor: bare libmodbus loop, the same 16 reads and one durable "
                     "history commit (the collector's schema, rollback journal, "
                     "synchronous=FULL)",
                     floor, "instructions")));
  out.append(
      in_section(row("  floor: the driver's own mode-2 round", driver_round, "instructions")));
  Json::Value ratio =
      in_section(row("  tmd-collector / the two floors together (" +
                         std::to_string(static_cast<long>(std::lround(whole_floor))) + ")",
                     mode_2 / whole_floor, ""));
  ratio = held(ratio, 1.5);
  ratio["at_floor"]["figure"] = "board";
  ratio["at_floor"]["collector"] = mode_2;
  ratio["at_floor"]["floor"] = whole_floor;
  ratio["at_floor"]["unit"] = "instructions";
  out.append(ratio);
  out.append(in_section(
      row("tmd-collector, the demo's configuration (mode 1, 801 export)", demo, "instructions")));
  return out;
}

int collector_figures(char** argv) {
  std::ifstream in(argv[2]);
  for (const auto& counts : read_counts(in)) {
    if (counts.scenario != micro::kRoundMode2.benchmark) continue;
    std::cout << collector_rows(counts.armhf, std::atof(argv[3]), std::atof(argv[4]),
                                std::atof(argv[5]))
                     .toStyledString();
    return 0;
  }
  std::cerr << "tmd_board_figures: " << argv[2] << " has no " << micro::kRoundMode2.benchmark
            << " line\n";
  return 1;
}

double number(const char* text, const char* name) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value > 0)) {
    std::cerr << "tmd_board_figures: " << name << " must be a positive number, not '" << text
              << "'\n";
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "collector") return collector_figures(argv);
  if (argc != 6) {
    std::cerr << "usage: " << argv[0] << " COUNTS MHZ IPC WRITE_US OUT_DIR\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "tmd_board_figures: cannot read " << argv[1] << "\n";
    return 1;
  }
  const Board board{number(argv[2], "MHZ"), number(argv[3], "IPC"), number(argv[4], "WRITE_US")};
  const auto all = read_counts(in);
  const std::string out_dir = argv[5];
  std::ofstream(out_dir + "/table-13-board.json") << table(all, board).toStyledString();
  for (const auto& counts : all) {
    if (counts.scenario != micro::kRound160Mapped.benchmark) continue;
    std::ofstream(out_dir + "/rows-13-board.json") << rows(counts, board).toStyledString();
    return 0;
  }
  std::cerr << "tmd_board_figures: " << argv[1] << " has no " << micro::kRound160Mapped.benchmark
            << " line\n";
  return 1;
}
