// The micro-benchmarks of tmd_micro_bench, each by the name it is
// registered under and the text of its figure in the table of ./tmd bench.
// The runner registers them from here and the table looks them up from
// here, so a renamed benchmark renames its row too.
#pragma once

namespace bench::micro {

struct Figure {
  const char* benchmark;
  const char* text;
};

// The driver's own figures.
inline constexpr Figure kReadReply{"read_reply", "one process_payload read reply"};
inline constexpr Figure kRoundMode2{"round/mode2",
                                    "round (RefreshStatus, 16 replies, round end), mode 2"};
inline constexpr Figure kRoundUnmapped{"round/mode1/mapped:0", "round, mode 1, no point mapped"};
inline constexpr Figure kRound16Mapped{"round/mode1/mapped:16", "round, mode 1, 16 points mapped"};
inline constexpr Figure kRound160Mapped{"round/mode1/mapped:160",
                                        "round, mode 1, 160 points mapped"};
inline constexpr Figure kRefreshRebuild{"json_refresh/rebuild",
                                        "GenJsonData, rebuilding (a round completed)"};
inline constexpr Figure kRefreshSkip{"json_refresh/skip", "GenJsonData, skipping (no round since)"};
inline constexpr Figure kExportText{"code801/export",
                                    "code 801, view as text into a 64 KiB buffer"};
inline constexpr Figure kExportAddress{"code803/address", "code 803, address of the view"};
inline constexpr Figure kYamlModelFile{"model_file/yaml:160",
                                       "InitSetting, mode 1, 160-entry YAML model file"};
inline constexpr Figure kIniModelFile{"model_file/ini:160",
                                      "InitSetting, mode 1, 160-entry INI model file"};
inline constexpr Figure kThresholdSettings{"settings/mode3:160",
                                           "InitSetting, mode 3, 160 thresholdSetting entries"};

// Bare jsoncpp, no driver: what the driver's Json work is measured against.
inline constexpr Figure kFloorFill{"floor/fill161", "jsoncpp filling an equal 161-member object"};
inline constexpr Figure kFloorWriter{"floor/fastwriter161", "Json::FastWriter writing it"};

// A ratio's benchmark times both sides in turns in one loop; its figure is
// held to `bound` (at most). As a cross-check free of the machine's noise,
// callgrind counts the instructions of the same two calls in the functions
// of tmd_callgrind_scenarios named here.
// The bound holds the time ratio, or the instruction ratio where the time
// is only reported beside it.
enum class Held { kTime, kInstructions };

struct Ratio {
  Figure figure;
  const char* ir_numerator;
  const char* ir_denominator;
  double bound;
  Held held = Held::kTime;
};

inline constexpr Ratio kExportToWriter{
    {"ratio/code801:fastwriter", "code 801 export / bare FastWriter"},
    "bench_ir_export",
    "bench_ir_writer",
    1.05};
inline constexpr Ratio kSkipToRebuild{
    {"ratio/skip:rebuild", "skipped refresh / rebuilding refresh"},
    "bench_ir_refresh_skip",
    "bench_ir_refresh_rebuild",
    0.01};
inline constexpr Ratio kRoundToFill{
    {"ratio/round:fill", "mode-1 round, no mapping / bare 161-member fill"},
    "bench_ir_round",
    "bench_ir_fill",
    1.5};

// Every benchmark, in the order of the table's sections.
inline constexpr Figure kPluginFigures[] = {
    kReadReply,   kRoundMode2, kRoundUnmapped, kRound16Mapped, kRound160Mapped, kRefreshRebuild,
    kRefreshSkip, kExportText, kExportAddress, kYamlModelFile, kIniModelFile,   kThresholdSettings,
};
inline constexpr Figure kFloorFigures[] = {kFloorFill, kFloorWriter};
// The driver's values written by std::to_chars against the same round with
// the stream's formatter, which the driver takes whenever std::cout's format
// is not the default: the reference is the same code with boolalpha set,
// which changes nothing a report line shows.
inline constexpr Ratio kMappedToStream{
    {"ratio/mapped:stream", "mode-1 round, 160 mapped / the same round, values by the stream"},
    "bench_ir_mapped_round",
    "bench_ir_mapped_round_stream",
    0.80,
    Held::kInstructions};

inline constexpr Ratio kRatios[] = {kExportToWriter, kSkipToRebuild, kRoundToFill, kMappedToStream};

}  // namespace bench::micro
